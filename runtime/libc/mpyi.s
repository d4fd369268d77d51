; int __mspabi_mpyi(int a, int b): 16-bit product, for devices without a
; hardware multiplier.  Shift-and-add over the bits of b.
        .text
        .globl  __mspabi_mpyi
__mspabi_mpyi:
        mov     r12, r14        ; r14: a, shifted left each round
        clr     r12             ; r12: the product
1:      tst     r13
        jz      3f
        bit     #1, r13
        jz      2f
        add     r14, r12
2:      rla     r14
        clrc
        rrc     r13
        jmp     1b
3:      ret
