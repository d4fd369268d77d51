; libc430 abs: r15 = |r15|.
        .text
        .globl  _abs
_abs:
        tst     r15
        jge     .La
        inv     r15
        inc     r15
.La:    ret
