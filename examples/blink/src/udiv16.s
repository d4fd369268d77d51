; libc430 udiv16: r15 = r15 / r14, r14 = remainder (unsigned, 16 bits).
        .text
        .globl  _udiv16
_udiv16:
        mov     #16, r12
        clr     r13
.Lu:    rla     r15
        rlc     r13
        cmp     r14, r13
        jlo     .Ln
        sub     r14, r13
        bis     #1, r15
.Ln:    dec     r12
        jne     .Lu
        mov     r13, r14
        ret
