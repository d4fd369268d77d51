; long long __mspabi_mpyll(long long a, long long b): the compiler passes
; one operand in r8..r11 and the other in r12..r15 (low word first).
; Shift-and-add: r8..r11 shifts left, r12..r15 right, the product gathers
; in r4..r7.  Every register a C caller expects to survive is restored.
        .text
        .globl  __mspabi_mpyll
__mspabi_mpyll:
        push    r10
        push    r9
        push    r8
        push    r7
        push    r6
        push    r5
        push    r4
        clr     r4
        clr     r5
        clr     r6
        clr     r7
1:      tst     r12
        jnz     2f
        tst     r13
        jnz     2f
        tst     r14
        jnz     2f
        tst     r15
        jz      4f
2:      bit     #1, r12
        jz      3f
        add     r8, r4
        addc    r9, r5
        addc    r10, r6
        addc    r11, r7
3:      rla     r8
        rlc     r9
        rlc     r10
        rlc     r11
        clrc
        rrc     r15
        rrc     r14
        rrc     r13
        rrc     r12
        jmp     1b
4:      mov     r4, r12
        mov     r5, r13
        mov     r6, r14
        mov     r7, r15
        pop     r4
        pop     r5
        pop     r6
        pop     r7
        pop     r8
        pop     r9
        pop     r10
        ret
