; A program whose repeated stretches carry what the Code Compressor must get
; right: stack-relative operands with and without pushes of their own, jumps
; inside a body, jumps over and into replaced stretches, calls, branches,
; function literals, PC-relative operands, an interrupt vector and a pinned
; block.  main stores one result word per case in `results` and returns the
; number of wrong ones; a link with -O must give the same results.

        .section .bss,"aw",@nobits
        .globl  results
results:
        .skip   40
        .globl  scratch
scratch:
        .skip   2

        .section .data,"aw",@progbits
counter:
        .short  7

        .text
        .globl  main
main:
        push    r10
        push    r9
        clr     r9                      ; wrong results

        ; 1: stack arguments read by bodies that push and pop.
        push    #100
        call    #stack_a
        add     #2, r1
        mov     r12, &results
        cmp     #100+17, r12
        jeq     1f
        inc     r9
1:
        push    #200
        call    #stack_b
        add     #2, r1
        mov     r12, &results+2
        cmp     #200+19, r12
        jeq     1f
        inc     r9
1:
        push    #300
        call    #stack_c
        add     #2, r1
        mov     r12, &results+4
        cmp     #300+23, r12
        jeq     1f
        inc     r9
1:
        ; 2: a body with a jump inside it, taken and not taken.
        clr     r12
        call    #cond_a
        mov     r12, &results+6
        cmp     #0x1111, r12
        jeq     1f
        inc     r9
1:
        mov     #5, r12
        call    #cond_b
        mov     r12, &results+8
        cmp     #5+0x55+0x2222, r12
        jeq     1f
        inc     r9
1:
        mov     #9, r12
        call    #cond_c
        mov     r12, &results+10
        cmp     #9+0x55+0x3333, r12
        jeq     1f
        inc     r9
1:
        ; 3: calls through the function-literal table (importer-made) and
        ; a branch into the text.
        mov     #fn_double, r15
        mov     #21, r12
        call    r15
        mov     r12, &results+12
        cmp     #42, r12
        jeq     1f
        inc     r9
1:
        mov     #fn_triple, r15
        mov     #7, r12
        call    r15
        mov     r12, &results+14
        cmp     #21, r12
        jeq     1f
        inc     r9
1:
        ; 4: PC-relative operands in code that moves.
        call    #pcrel
        mov     r12, &results+16
        cmp     #7+7, r12
        jeq     1f
        inc     r9
1:
        ; 5: jumps over and into replaced stretches.
        call    #jumps
        mov     r12, &results+18
        cmp     #0x0124, r12
        jeq     1f
        inc     r9
1:
        ; 6: the pinned block runs as written.
        call    #pinned
        mov     r12, &results+20
        cmp     #0x7777+0x55, r12
        jeq     1f
        inc     r9
1:
        ; 7: a call through a register in a repeated stretch; the callee
        ; reads its caller's stack argument.
        push    #0x0505
        call    #reg_call_a
        mov     r12, &results+22
        cmp     #0x0505+1, r12
        jeq     1f
        inc     r9
1:      call    #reg_call_b
        mov     r12, &results+24
        cmp     #0x0505*2, r12
        jeq     1f
        inc     r9
1:      call    #reg_call_c
        mov     r12, &results+26
        cmp     #0x0505+3, r12
        jeq     1f
        inc     r9
1:      add     #2, r1
        ; 8: a repeated stretch that ends in an absolute branch.
        mov     #0x10, r12
        call    #branch_a
        mov     r12, &results+28
        cmp     #0x10+0x2222+1, r12
        jeq     1f
        inc     r9
1:      mov     #0x20, r12
        call    #branch_b
        mov     r12, &results+30
        cmp     #0x20+0x2222+1, r12
        jeq     1f
        inc     r9
1:      mov     #0x30, r12
        call    #branch_c
        mov     r12, &results+32
        cmp     #0x30+0x2222+1, r12
        jeq     1f
        inc     r9
1:
        br      #finish
        mov     #0xdead, r9             ; never runs
finish:
        mov     r9, r12
        pop     r9
        pop     r10
        ret

; The same 12 bytes in three functions: push r11; mov 4(SP),r13 (the
; argument, beyond the push); mov 0(SP),r14 (the pushed r11); pop r11.
; Each is followed by something else, so that the stretch is a repeat of
; its own.
        .globl  stack_a
stack_a:
        mov     #17, r11
        push    r11
        mov     4(r1), r13
        mov     0(r1), r14
        pop     r11
        add     r14, r13
        mov     r13, r12
        ret
        .globl  stack_b
stack_b:
        mov     #19, r11
        push    r11
        mov     4(r1), r13
        mov     0(r1), r14
        pop     r11
        mov     r13, r12
        add     r14, r12
        ret
        .globl  stack_c
stack_c:
        mov     #23, r11
        push    r11
        mov     4(r1), r13
        mov     0(r1), r14
        pop     r11
        add     r13, r14
        mov     r14, r12
        ret

; tst r12; jeq 1f; add #0x55,r12; 1: mov r12,r13; mov r13,r14 - the jump
; stays inside the repeated stretch.
cond_a:
        tst     r12
        jeq     1f
        add     #0x55, r12
1:      mov     r12, r13
        mov     r13, r14
        add     #0x1111, r14
        mov     r14, r12
        ret
cond_b:
        tst     r12
        jeq     1f
        add     #0x55, r12
1:      mov     r12, r13
        mov     r13, r14
        mov     r14, r12
        add     #0x2222, r12
        ret
cond_c:
        tst     r12
        jeq     1f
        add     #0x55, r12
1:      mov     r12, r13
        mov     r13, r14
        mov     r14, r15
        add     #0x3333, r15
        mov     r15, r12
        ret

; mov #getarg,r13 (made a load from the literal table); mov #0x4444,r14;
; call r13 - the same 10 bytes three times, each followed by something else.
; getarg reads 4(SP): the argument main pushed, beyond two return addresses.
reg_call_a:
        mov     #getarg, r13
        mov     #0x4444, r14
        call    r13
        inc     r12
        ret
reg_call_b:
        mov     #getarg, r13
        mov     #0x4444, r14
        call    r13
        add     r12, r12
        ret
reg_call_c:
        mov     #getarg, r13
        mov     #0x4444, r14
        call    r13
        add     #3, r12
        ret
getarg:
        mov     4(r1), r12
        ret

; mov #0x2222,r14; add r14,r12; br #branch_end - three times.
branch_a:
        mov     #0x2222, r14
        add     r14, r12
        br      #branch_end
fn_double:
        add     r12, r12
        ret
branch_b:
        mov     #0x2222, r14
        add     r14, r12
        br      #branch_end
fn_triple:
        mov     r12, r13
        add     r12, r12
        add     r13, r12
        ret

branch_c:
        mov     #0x2222, r14
        add     r14, r12
        br      #branch_end
branch_end:
        inc     r12
        ret

; counter is read PC-relative (symbolic mode) before and after stretches
; that shrink.
pcrel:
        mov     counter, r12
        mov     #0x4321, r13
        add     #0x66, r13
        mov     r13, r14
        mov     #0x4321, r13
        add     #0x66, r13
        mov     r13, r15
        mov     #0x4321, r13
        add     #0x66, r13
        mov     r13, r14
        add     counter, r12
        ret

; A jump over a replaced stretch and one back to the start of another.
jumps:
        clr     r12
        clr     r15
        jmp     2f
1:      mov     #0x1234, r13
        add     #0x77, r13
        mov     r13, r14
        inc     r12
2:      mov     #0x1234, r13
        add     #0x77, r13
        mov     r13, r14
        add     #0x10, r12
        inc     r15
        cmp     #2, r15
        jlo     2b
        mov     #0x1234, r13
        add     #0x77, r13
        mov     r13, r14
        add     #0x100, r12
        tst     r15
        jeq     1b
        add     #4, r12
        ret

; The same stretch as in cond_*, but between $cb$ and $ce$: it stays.
pinned:
        mov     #0, r12
        .globl  "$cb$keep"
"$cb$keep":
        tst     r12
        jeq     1f
        add     #0x55, r12
1:      mov     r12, r13
        mov     r13, r14
        .globl  "$ce$keep"
"$ce$keep":
        add     #0x7777, r14
        mov     r14, r12
        add     #0x55, r12
        ret

; An interrupt handler, reached through vector 2 (0xFFE4).
        .globl  handler
handler:
        mov     #0x1234, r13
        add     #0x77, r13
        mov     r13, &scratch
        reti

        .section __interrupt_vector_3,"ax",@progbits
        .short  handler
