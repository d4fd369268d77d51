; 64-bit division and remainder.  The compiler passes the dividend in
; r8..r11 and the divisor in r12..r15 (low word first) and expects the
; result in r12..r15.  __nv_udivmod64 is the shared core, restoring division
; with the quotient bits shifted into the dividend's registers:
;   in:  r8..r11 dividend, r12..r15 divisor
;   out: r8..r11 quotient, r4..r7 remainder
; The entry points save r4..r10, which C code expects to survive a call.

        .macro  neg4 a, b, c, d
        inv     \a
        inv     \b
        inv     \c
        inv     \d
        inc     \a
        adc     \b
        adc     \c
        adc     \d
        .endm

        .macro  save
        push    r10
        push    r9
        push    r8
        push    r7
        push    r6
        push    r5
        push    r4
        .endm

        .macro  restore
        pop     r4
        pop     r5
        pop     r6
        pop     r7
        pop     r8
        pop     r9
        pop     r10
        .endm

        .text
        .globl  __nv_udivmod64
        .globl  __mspabi_divull
        .globl  __mspabi_remull
        .globl  __mspabi_divlli
        .globl  __mspabi_remlli

__nv_udivmod64:
        clr     r4
        clr     r5
        clr     r6
        clr     r7
        push    #64             ; the round counter lives on the stack
1:      rla     r8              ; next dividend bit into the remainder
        rlc     r9
        rlc     r10
        rlc     r11
        rlc     r4
        rlc     r5
        rlc     r6
        rlc     r7
        jc      3f              ; the remainder overflowed: it exceeds the divisor
        cmp     r15, r7
        jlo     4f
        jne     3f
        cmp     r14, r6
        jlo     4f
        jne     3f
        cmp     r13, r5
        jlo     4f
        jne     3f
        cmp     r12, r4
        jlo     4f
3:      sub     r12, r4
        subc    r13, r5
        subc    r14, r6
        subc    r15, r7
        bis     #1, r8          ; quotient bit
4:      dec     0(r1)
        jnz     1b
        incd    r1
        ret

; unsigned long long __mspabi_divull(unsigned long long a, unsigned long long b)
__mspabi_divull:
        save
        call    #__nv_udivmod64
        mov     r8, r12
        mov     r9, r13
        mov     r10, r14
        mov     r11, r15
        restore
        ret

; unsigned long long __mspabi_remull(unsigned long long a, unsigned long long b)
__mspabi_remull:
        save
        call    #__nv_udivmod64
        mov     r4, r12
        mov     r5, r13
        mov     r6, r14
        mov     r7, r15
        restore
        ret

; long long __mspabi_divlli(long long a, long long b): truncates toward zero.
__mspabi_divlli:
        save
        clr     r4              ; r4: 1 when the quotient is negative
        tst     r11
        jge     1f
        neg4    r8, r9, r10, r11
        inc     r4
1:      tst     r15
        jge     2f
        neg4    r12, r13, r14, r15
        xor     #1, r4
2:      push    r4
        call    #__nv_udivmod64
        mov     r8, r12
        mov     r9, r13
        mov     r10, r14
        mov     r11, r15
        pop     r4
        tst     r4
        jz      3f
        neg4    r12, r13, r14, r15
3:      restore
        ret

; long long __mspabi_remlli(long long a, long long b): the remainder takes
; the dividend's sign.
__mspabi_remlli:
        save
        clr     r4              ; r4: 1 when the remainder is negative
        tst     r11
        jge     1f
        neg4    r8, r9, r10, r11
        inc     r4
1:      tst     r15
        jge     2f
        neg4    r12, r13, r14, r15
2:      push    r4
        call    #__nv_udivmod64
        mov     r4, r12
        mov     r5, r13
        mov     r6, r14
        mov     r7, r15
        pop     r4
        tst     r4
        jz      3f
        neg4    r12, r13, r14, r15
3:      restore
        ret
