; long long __mspabi_mpyll_hw / _hw32 / _f5hw(long long a, long long b): the
; 64-bit product for the parts with a hardware multiplier.  These take the
; shift-and-add helper: the result is exact on every part, but the
; multiplier is not used for 64-bit products.
        .text
        .globl  __mspabi_mpyll_hw
        .globl  __mspabi_mpyll_hw32
        .globl  __mspabi_mpyll_f5hw
__mspabi_mpyll_hw:
__mspabi_mpyll_hw32:
__mspabi_mpyll_f5hw:
        br      #__mspabi_mpyll
