; main: result = mul16(twice(counter), 0x123), then blink P1.0.
        .text
        .globl  _main
_main:
        mov     _counter, r15           ; symbolic: PC-relative word
        call    #_twice                 ; r15 = 10
        mov     #0x123, r14
        call    #_mul16                 ; r15 = 10 * 0x123 = 0x0B5E
        mov     r15, &_result
        jmp     _blink                  ; tail call into util: 10-bit jump

        .data
        .globl  _counter, _result
_counter: .short 5
_result:  .short 0
