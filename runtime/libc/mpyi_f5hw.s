; int __mspabi_mpyi_f5hw(int a, int b): 16-bit product on the multiplier of
; the F5xx and F6xx parts (MPY32 at 0x04C0).
; Interrupts are held off while the multiplier is in use, so a handler that
; multiplies cannot change its operands halfway; the status word comes back
; as it was.
        .text
        .globl  __mspabi_mpyi_f5hw
__mspabi_mpyi_f5hw:
        push    r2
        dint
        nop
        mov     r12, &0x04C0    ; MPY: unsigned multiply, first operand
        mov     r13, &0x04C8    ; OP2: starts the multiplication
        mov     &0x04CA, r12    ; RESLO
        pop     r2
        ret
