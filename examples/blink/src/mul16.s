; libc430 mul16: r15 = r15 * r14 (16 bits), shift and add.
        .text
        .globl  _mul16
_mul16:
        mov     r15, r13
        clr     r15
.Lm:    tst     r14
        jeq     .Ld
        bit     #1, r14
        jeq     .Ls
        add     r13, r15
.Ls:    rla     r13
        clrc
        rrc     r14
        jmp     .Lm
.Ld:    ret
