; Signed 16-bit division on top of the unsigned core: the quotient is
; negative when the signs differ, the remainder takes the dividend's sign
; (C truncates toward zero).
        .text
        .globl  __mspabi_divi
        .globl  __mspabi_remi

; int __mspabi_divi(int a, int b)
__mspabi_divi:
        clr     r11             ; r11: 1 when the quotient is negative
        tst     r12
        jge     1f
        inv     r12
        inc     r12
        xor     #1, r11
1:      tst     r13
        jge     2f
        inv     r13
        inc     r13
        xor     #1, r11
2:      call    #__nv_udivmod16
        tst     r11
        jz      3f
        inv     r12
        inc     r12
3:      ret

; int __mspabi_remi(int a, int b)
__mspabi_remi:
        clr     r11             ; r11: 1 when the remainder is negative
        tst     r12
        jge     1f
        inv     r12
        inc     r12
        mov     #1, r11
1:      tst     r13
        jge     2f
        inv     r13
        inc     r13
2:      call    #__nv_udivmod16
        mov     r14, r12
        tst     r11
        jz      3f
        inv     r12
        inc     r12
3:      ret
