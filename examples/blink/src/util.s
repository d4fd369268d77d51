; util: small helpers for main.
        .text
        .globl  _twice, _blink
_twice:
        rla     r15                     ; r15 = 2 * r15
        ret

; Toggle P1.0 four times, counting the toggles in _toggles.
_blink:
        mov.b   #1, &0x0022             ; P1DIR: P1.0 is an output
        mov     #4, r15
.Lb:    xor.b   #1, &0x0021             ; P1OUT ^= 1
        inc     &_toggles
        dec     r15
        jne     .Lb
        ret

        .data
        .globl  _toggles
_toggles: .short 0
