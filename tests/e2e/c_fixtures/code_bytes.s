; The address of `handler` kept as two bytes (handler_bytes, in
; code_bytes_tab.o: a low-byte and a high-byte field) and put together at
; run time.  work and work2 repeat a stretch, so -O moves handler.
        .section .text.main,"ax",@progbits
        .globl  main
main:
        call    #work
        call    #work2
        mov.b   &handler_bytes, r12
        mov.b   &handler_bytes+1, r13
        swpb    r13
        bis     r13, r12
        call    r12
        mov     r12, &result
        clr     r12
        ret
work:
        mov     #0x1234, &scratch
        add     #0x0101, &scratch
        xor     #0x00ff, &scratch
        mov     #1, r12
        ret
work2:
        mov     #0x1234, &scratch
        add     #0x0101, &scratch
        xor     #0x00ff, &scratch
        mov     #2, r12
        ret
        .globl  handler
handler:
        mov     &scratch, r12
        add     #1, r12
        ret

        .section .bss.result,"aw",@nobits
        .globl  result
result: .skip   2
scratch: .skip  2
