        .globl  SMALL
        .set    SMALL, 0x42

        .text
        .globl  helper
        .globl  far_label
        .globl  handler
helper:
        mov     #7, r15
        jmp     far_label
far_label:
        ret
handler:
        reti

        .data
        .globl  shared
shared:
        .short  0x1234
        .short  0x5678
        .byte   1

        .bss
        .skip   5
