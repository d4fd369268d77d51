; long __mspabi_mpyl_hw(long a, long b): the low 32 bits of a * b on the
; 16-bit hardware multiplier at 0x0130 (a in r12:r13, b in r14:r15, low word
; first): a0*b0 + ((a0*b1 + a1*b0) << 16).  Interrupts are held off while
; the multiplier is in use.
        .text
        .globl  __mspabi_mpyl_hw
__mspabi_mpyl_hw:
        push    r10
        push    r11
        push    r2
        dint
        nop
        mov     r12, &0x0130    ; a0 * b0, the whole 32-bit product
        mov     r14, &0x0138
        mov     &0x013A, r10
        mov     &0x013C, r11
        mov     r12, &0x0130    ; + low word of a0 * b1 into the high word
        mov     r15, &0x0138
        add     &0x013A, r11
        mov     r13, &0x0130    ; + low word of a1 * b0
        mov     r14, &0x0138
        add     &0x013A, r11
        mov     r10, r12
        mov     r11, r13
        pop     r2
        pop     r11
        pop     r10
        ret
