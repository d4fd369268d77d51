; Signed 32-bit division on top of the unsigned core (C truncates toward
; zero: the remainder takes the dividend's sign).
        .text
        .globl  __mspabi_divli
        .globl  __mspabi_remli

; long __mspabi_divli(long a, long b)
__mspabi_divli:
        push    r10
        push    r9
        push    r8
        clr     r8              ; r8: 1 when the quotient is negative
        tst     r13
        jge     1f
        inv     r12
        inv     r13
        inc     r12
        adc     r13
        xor     #1, r8
1:      tst     r15
        jge     2f
        inv     r14
        inv     r15
        inc     r14
        adc     r15
        xor     #1, r8
2:      call    #__nv_udivmod32
        tst     r8
        jz      3f
        inv     r12
        inv     r13
        inc     r12
        adc     r13
3:      pop     r8
        pop     r9
        pop     r10
        ret

; long __mspabi_remli(long a, long b)
__mspabi_remli:
        push    r10
        push    r9
        push    r8
        clr     r8              ; r8: 1 when the remainder is negative
        tst     r13
        jge     1f
        inv     r12
        inv     r13
        inc     r12
        adc     r13
        mov     #1, r8
1:      tst     r15
        jge     2f
        inv     r14
        inv     r15
        inc     r14
        adc     r15
2:      call    #__nv_udivmod32
        mov     r10, r12
        mov     r11, r13
        tst     r8
        jz      3f
        inv     r12
        inv     r13
        inc     r12
        adc     r13
3:      pop     r8
        pop     r9
        pop     r10
        ret
