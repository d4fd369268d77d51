; long __mspabi_mpyl_f5hw(long a, long b): the low 32 bits of a * b on the
; multiplier of the F5xx and F6xx parts (MPY32 at 0x04C0; a in r12:r13, b in r14:r15,
; low word first).  Interrupts are held off while the multiplier is in use.
        .text
        .globl  __mspabi_mpyl_f5hw
__mspabi_mpyl_f5hw:
        push    r2
        dint
        nop
        mov     r12, &0x04D0    ; MPY32L
        mov     r13, &0x04D2    ; MPY32H
        mov     r14, &0x04E0    ; OP2L
        mov     r15, &0x04E2    ; OP2H: starts the multiplication
        mov     &0x04E4, r12    ; RES0
        mov     &0x04E6, r13    ; RES1
        pop     r2
        ret
