; long long __mspabi_mpyll_hw / _hw32 / _f5hw(long long a, long long b): the
; 64-bit product for the parts with a hardware multiplier.  clang calls these
; with the ordinary C convention (a in r12..r15, b on the stack), unlike
; __mspabi_mpyll (b in r8..r11), so they move b into place and take the
; shift-and-add helper: the result is exact on every part, but the
; multiplier is not used for 64-bit products.
        .text
        .globl  __mspabi_mpyll_hw
        .globl  __mspabi_mpyll_hw32
        .globl  __mspabi_mpyll_f5hw
__mspabi_mpyll_hw:
__mspabi_mpyll_hw32:
__mspabi_mpyll_f5hw:
        push    r10
        push    r9
        push    r8
        mov     8(r1), r8       ; b, above the return address and r8..r10
        mov     10(r1), r9
        mov     12(r1), r10
        mov     14(r1), r11
        call    #__mspabi_mpyll
        pop     r8
        pop     r9
        pop     r10
        ret
