; long __mspabi_mpyl(long a, long b): 32-bit product (a in r12:r13, b in
; r14:r15, low word first), shift-and-add over the bits of b.
        .text
        .globl  __mspabi_mpyl
__mspabi_mpyl:
        push    r10
        mov     r12, r10        ; r10:r11: a, shifted left each round
        mov     r13, r11
        clr     r12             ; r12:r13: the product
        clr     r13
1:      tst     r14
        jnz     2f
        tst     r15
        jz      4f
2:      bit     #1, r14
        jz      3f
        add     r10, r12
        addc    r11, r13
3:      rla     r10
        rlc     r11
        clrc
        rrc     r15
        rrc     r14
        jmp     1b
4:      pop     r10
        ret
