; crt430: the start-up object of norvel's C run-time.
;
; It is linked first, so its area records fix the order in which the linker
; lays out the areas, and its symbols open the regions that the Code
; Compressor works on:
;
;   RAM:  data (initialised variables), bss (zeroed variables)
;   ROM:  lit (constants), idata (the initial values of data), func_lit
;         (function-literal table), text (code, last, so that __text_end is
;         the end of the used flash), and the vector table at 0xFFE0.
;
; A link gives -bdata:<ram start> for the RAM areas, -blit:<flash
; start>.<flash end> for the ROM areas and -d__stack_top=<end of RAM> for the
; initial stack pointer.  At reset the code below sets the stack, copies
; idata to data, clears bss and calls main; when main returns (or a program
; calls exit) the status is kept in __exit_status and the processor waits in
; the loop at __crt_halt, a fixed point that a debugger or simulator can stop
; at.

        .section data,"aw",@nobits
        .globl  __data_start
__data_start:

        .section bss,"aw",@nobits
        .globl  __bss_start
        .globl  __exit_status
__bss_start:
__exit_status:
        .skip   2

        .section lit,"a",@progbits
        .globl  __lit_start
__lit_start:

        .section idata,"a",@progbits
        .globl  __idata_start
__idata_start:

        .section func_lit,"a",@progbits
        .globl  __func_lit_start
__func_lit_start:

        ; A section named text rather than .text: the assembler always puts
        ; .text first, and the order of these sections is the layout order.
        .section text,"ax",@progbits
        .globl  __text_start
        .globl  __crt_start
__text_start:
__crt_start:
        mov     #__stack_top, r1
        ; Copy the initial values of the variables from flash to RAM.
        mov     #__idata_start, r12
        mov     #__data_start, r13
        mov     #__idata_end, r14
        jmp     2f
1:      mov     @r12+, r15
        mov     r15, 0(r13)
        incd    r13
2:      cmp     r14, r12
        jlo     1b
        ; Zero the variables without initial value.
        mov     #__bss_start, r12
        mov     #__bss_end, r13
        jmp     4f
3:      clr     0(r12)
        incd    r12
4:      cmp     r13, r12
        jlo     3b
        call    #main
        ; main's result is the exit status.

        .globl  exit
        .globl  _exit
        .globl  __crt_halt
exit:
_exit:
        mov     r12, &__exit_status
        dint
        nop
__crt_halt:
        jmp     __crt_halt

        .section __reset_vector,"a",@progbits
        .short  __crt_start
