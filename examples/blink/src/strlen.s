; libc430 strlen: r15 = length of the string at r15.
        .text
        .globl  _strlen
_strlen:
        mov     r15, r14
.Ll:    tst.b   0(r14)
        jeq     .Le
        inc     r14
        jmp     .Ll
.Le:    sub     r15, r14
        mov     r14, r15
        ret
