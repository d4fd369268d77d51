; Two stretches with a symbolic (PC-relative) operand whose bytes agree,
; because each reads a constant at the same distance behind it.  Moved into
; a procedure the operand would read from the wrong place, so the
; instruction must stay out of procedure bodies.  work and work2 give the
; compressor something it may take.
        .section .text.main,"ax",@progbits
        .globl  main
main:
        call    #work
        call    #work2
        call    #one
        mov     r12, r14
        call    #two
        add     r14, r12
        add     r13, r12
        mov     r12, &result
        clr     r12
        ret
one:
        mov     k1, r12
        add     #0x0101, r12
        add     #0x0202, r12
        mov     #1, r13
        ret
k1:     .short  0x0505
two:
        mov     k2, r12
        add     #0x0101, r12
        add     #0x0202, r12
        mov     #2, r13
        ret
k2:     .short  0x0505
work:
        mov     #0x1234, &scratch
        add     #0x0101, &scratch
        xor     #0x00ff, &scratch
        mov     #1, r12
        ret
work2:
        mov     #0x1234, &scratch
        add     #0x0101, &scratch
        xor     #0x00ff, &scratch
        mov     #2, r12
        ret

        .section .bss.result,"aw",@nobits
        .globl  result
result: .skip   2
scratch: .skip  2
