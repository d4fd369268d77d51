; crt430: start-up code.  The reset vector points at _reset, which sets the
; stack pointer to the top of RAM, copies the initial values of the data
; area (kept in flash as idata) into RAM, calls _main, and parks the CPU in
; the exit loop when _main returns.
        .text
        .globl  __text_start, _reset, _exit
__text_start:
_reset:
        mov     #__stack, r1            ; SP = top of RAM
        mov     #__idata_start, r15     ; from: initial values in flash
        mov     #__data_start, r14      ; to:   the data area in RAM
.Lcopy: cmp     #__idata_end, r15
        jeq     .Lcopied
        mov.b   @r15+, r13
        mov.b   r13, 0(r14)
        inc     r14
        jmp     .Lcopy
.Lcopied:
        call    #_main
_exit:  jmp     _exit                   ; nowhere to return to
