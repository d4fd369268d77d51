; 64-bit shifts by a variable count, under their libgcc names: the value in
; r12..r15 (low word first), the count on the stack (the value fills all
; four argument registers).  Only the low six bits of the count are used.
        .text
        .globl  __ashldi3
        .globl  __lshrdi3
        .globl  __ashrdi3

; long long __ashldi3(long long a, int n)
__ashldi3:
        mov     2(r1), r11
        and     #63, r11
        jz      2f
1:      rla     r12
        rlc     r13
        rlc     r14
        rlc     r15
        dec     r11
        jnz     1b
2:      ret

; unsigned long long __lshrdi3(unsigned long long a, int n)
__lshrdi3:
        mov     2(r1), r11
        and     #63, r11
        jz      2f
1:      clrc
        rrc     r15
        rrc     r14
        rrc     r13
        rrc     r12
        dec     r11
        jnz     1b
2:      ret

; long long __ashrdi3(long long a, int n)
__ashrdi3:
        mov     2(r1), r11
        and     #63, r11
        jz      2f
1:      rra     r15
        rrc     r14
        rrc     r13
        rrc     r12
        dec     r11
        jnz     1b
2:      ret
