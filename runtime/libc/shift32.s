; 32-bit shifts by a variable count: value in r12:r13 (low word first),
; count in r14.  Counts of 32 or more give the fully shifted value.
        .text
        .globl  __mspabi_slll
        .globl  __mspabi_srll
        .globl  __mspabi_sral

; long __mspabi_slll(long a, int n)
__mspabi_slll:
        tst     r14
        jz      2f
1:      rla     r12
        rlc     r13
        dec     r14
        jnz     1b
2:      ret

; unsigned long __mspabi_srll(unsigned long a, int n)
__mspabi_srll:
        tst     r14
        jz      2f
1:      clrc
        rrc     r13
        rrc     r12
        dec     r14
        jnz     1b
2:      ret

; long __mspabi_sral(long a, int n)
__mspabi_sral:
        tst     r14
        jz      2f
1:      rra     r13
        rrc     r12
        dec     r14
        jnz     1b
2:      ret
