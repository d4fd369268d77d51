; Unsigned 32-bit division.  __nv_udivmod32 is the shared core:
;   in:  r12:r13 dividend, r14:r15 divisor (low word first)
;   out: r12:r13 quotient, r10:r11 remainder; r9 is used
; The callers here save r9 and r10, which C code expects to survive a call.
        .text
        .globl  __nv_udivmod32
        .globl  __mspabi_divul
        .globl  __mspabi_remul
__nv_udivmod32:
        clr     r10
        clr     r11
        mov     #32, r9
1:      rla     r12             ; next dividend bit into the remainder
        rlc     r13
        rlc     r10
        rlc     r11
        jc      3f              ; the remainder overflowed: it exceeds the divisor
        cmp     r15, r11
        jlo     4f
        jne     3f
        cmp     r14, r10
        jlo     4f
3:      sub     r14, r10
        subc    r15, r11
        bis     #1, r12         ; quotient bit
4:      dec     r9
        jnz     1b
        ret

; unsigned long __mspabi_divul(unsigned long a, unsigned long b)
__mspabi_divul:
        push    r10
        push    r9
        call    #__nv_udivmod32
        pop     r9
        pop     r10
        ret

; unsigned long __mspabi_remul(unsigned long a, unsigned long b)
__mspabi_remul:
        push    r10
        push    r9
        call    #__nv_udivmod32
        mov     r10, r12
        mov     r11, r13
        pop     r9
        pop     r10
        ret
