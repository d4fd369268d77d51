; With relmix_b.s: every relocation kind between two modules and across
; sections, linked by norvel and by ld.lld for a byte comparison.
        .text
        .globl  main
main:
        call    #helper                 ; 16-bit absolute, other module
        jmp     .Llater                 ; 10-bit jump to another section
.Lback:
        mov     shared, r12             ; 16-bit PC-relative, other module
        add     .Lcounter, r12          ; 16-bit PC-relative, own data section
        mov     r12, &result
        mov     #table, r13
        mov.b   @r13, r14
        add     r14, r12
        jeq     far_label               ; 10-bit jump to another module
        ret

        .section .text.later,"ax",@progbits
.Llater:
        inc     &result
        jmp     .Lback                  ; back again across sections

        .section .rodata.table,"a",@progbits
        .globl  table
table:
        .byte   SMALL                   ; 8-bit, absolute symbol of another module
        .byte   SMALL+1
        .short  shared+2                ; 16-bit data words
        .long   result                  ; 32-bit
        .long   table+6
        .byte   9                       ; odd size: the padding byte stays unwritten

        .data
.Lcounter:
        .short  100
        .globl  result
result:
        .short  0

        .section __interrupt_vector_3,"ax",@progbits
        .short  handler
