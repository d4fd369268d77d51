; int __mspabi_mpyi_hw(int a, int b): 16-bit product on the 16-bit (and
; 32-bit) hardware multiplier at 0x0130, used by clang for parts with one.
; Interrupts are held off while the multiplier is in use, so a handler that
; multiplies cannot change its operands halfway; the status word comes back
; as it was.
        .text
        .globl  __mspabi_mpyi_hw
__mspabi_mpyi_hw:
        push    r2
        dint
        nop
        mov     r12, &0x0130    ; MPY: unsigned multiply, first operand
        mov     r13, &0x0138    ; OP2: starts the multiplication
        mov     &0x013A, r12    ; RESLO
        pop     r2
        ret
