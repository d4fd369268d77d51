; long __mspabi_mpyl_hw32(long a, long b): the low 32 bits of a * b on the
; 32-bit hardware multiplier (MPY32) at 0x0140 (a in r12:r13, b in r14:r15,
; low word first).  Interrupts are held off while the multiplier is in use.
        .text
        .globl  __mspabi_mpyl_hw32
__mspabi_mpyl_hw32:
        push    r2
        dint
        nop
        mov     r12, &0x0140    ; MPY32L
        mov     r13, &0x0142    ; MPY32H
        mov     r14, &0x0150    ; OP2L
        mov     r15, &0x0152    ; OP2H: starts the multiplication
        mov     &0x0154, r12    ; RES0
        mov     &0x0156, r13    ; RES1
        pop     r2
        ret
