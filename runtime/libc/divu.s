; Unsigned 16-bit division.  __nv_udivmod16 is the shared core: restoring
; division, one quotient bit per round.
;   in:  r12 dividend, r13 divisor
;   out: r12 quotient, r14 remainder; r15 is used
        .text
        .globl  __nv_udivmod16
        .globl  __mspabi_divu
        .globl  __mspabi_remu
__nv_udivmod16:
        clr     r14
        mov     #16, r15
1:      rla     r12             ; next dividend bit into the remainder
        rlc     r14
        jc      2f              ; the remainder overflowed: it exceeds the divisor
        cmp     r13, r14
        jlo     3f
2:      sub     r13, r14
        bis     #1, r12         ; quotient bit
3:      dec     r15
        jnz     1b
        ret

; unsigned __mspabi_divu(unsigned a, unsigned b)
__mspabi_divu:
        call    #__nv_udivmod16
        ret

; unsigned __mspabi_remu(unsigned a, unsigned b)
__mspabi_remu:
        call    #__nv_udivmod16
        mov     r14, r12
        ret
