; The same "mov #handler, r12" inside a repeated stretch (kept as an
; immediate by norvel-import -i): the instruction holds a code address, so it
; must stay in the main code where its operand can be rewritten.
        .section .text.main,"ax",@progbits
        .globl  main
main:
        call    #one
        call    r12
        mov     r12, r14
        call    #two
        call    r12
        add     r14, r12
        mov     r12, &result
        clr     r12
        ret
one:
        mov     #handler, r12
        mov     #0x1234, &scratch
        add     #0x0101, &scratch
        mov     #1, r13
        ret
two:
        mov     #handler, r12
        mov     #0x1234, &scratch
        add     #0x0101, &scratch
        mov     #2, r13
        ret
        .globl  handler
handler:
        mov     &scratch, r12
        add     r13, r12
        ret

        .section .bss.result,"aw",@nobits
        .globl  result
result: .skip   2
scratch: .skip  2
