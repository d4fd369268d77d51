; Stretches that --compress=max may only touch under its legality checks.
; Each case is built so that breaking one check gives a wrong result or a
; crash (see c_compress_max_test.cpp); intact, every result equals the plain
; link's.  main stores one word per case in `results` and returns 0.

        .section .bss,"aw",@nobits
        .globl  results
results:
        .skip   22

        .text
        .globl  main
main:
        push    r10
        call    #balance
        mov     r12, &results
        clr     r12
        call    #targets
        mov     r12, &results+2
        mov     #1, r12
        call    #targets
        mov     r12, &results+4
        call    #thunk_depth
        mov     r12, &results+6
        call    #proof
        mov     r12, &results+8
        call    #pcrel_a
        mov     r12, &results+10
        call    #pcrel_b
        mov     r12, &results+12
        clr     r12
        call    #jump_private
        mov     r12, &results+14
        mov     #1, r12
        call    #jump_private
        mov     r12, &results+16
        clr     r13
        call    #jump_depth
        mov     r12, &results+18
        mov     #1, r13
        call    #jump_depth
        mov     r12, &results+20
        clr     r12
        pop     r10
        ret

; A pushed register is popped after stretches that differ: a body that
; stopped before the pop would return through the pushed word.
balance:
        clr     r12
        push    r10
        mov     #0x1234, r10
        add     r10, r12
        add     #0x55, r12
        add     #1, r12
        pop     r10
        push    r10
        mov     #0x1234, r10
        add     r10, r12
        add     #0x55, r12
        add     #2, r12
        pop     r10
        push    r10
        mov     #0x1234, r10
        add     r10, r12
        add     #0x55, r12
        add     #7, r12
        pop     r10
        ret

; The second copy is entered in its middle when r12 is 1 (by a branch: a
; place that code outside the text's jumps reaches).
targets:
        clr     r13
        cmp     #1, r12
        jne     1f
        br      #.Lmid
1:
        mov     #0x1111, r14
        add     r14, r13
        add     #0x2222, r13
        rla     r13
        add     #0x0333, r13
        xor     #0x0505, r13
        mov     #1, r15
        mov     #0x1111, r14
        add     r14, r13
.Lmid:
        add     #0x2222, r13
        rla     r13
        add     #0x0333, r13
        xor     #0x0505, r13
        mov     #2, r15
        mov     #0x1111, r14
        add     r14, r13
        add     #0x2222, r13
        rla     r13
        add     #0x0333, r13
        xor     #0x0505, r13
        mov     r13, r12
        ret

; A call made with an argument pushed just before it: as the end of a body
; it must not become br, since the callee would find the pushed word where
; its return address belongs.
thunk_depth:
        clr     r15
        mov     #0x77, r13
        push    r13
        call    #getarg
        add     #2, r1
        add     r12, r15
        mov     #0x77, r13
        push    r13
        call    #getarg
        add     #2, r1
        add     r12, r15
        mov     #0x77, r13
        push    r13
        call    #getarg
        add     #2, r1
        add     r12, r15
        mov     r15, r12
        ret

getarg:
        mov     2(r1), r12
        ret

; A callee that reads its stack argument may not be called from a body:
; it would read the body's return address instead.
proof:
        clr     r15
        push    #0x99
        call    #rdarg
        add     #0x10, r12
        rla     r12
        add     r12, r15
        add     #2, r1
        push    #0x98
        call    #rdarg
        add     #0x10, r12
        rla     r12
        add     r12, r15
        add     #2, r1
        push    #0x97
        call    #rdarg
        add     #0x10, r12
        rla     r12
        add     r12, r15
        add     #2, r1
        mov     r15, r12
        ret

rdarg:
        mov     2(r1), r12
        ret

; Equal words, different meaning: each symbolic operand reads the word
; after its own function.
pcrel_a:
        mov     .Lca, r12
        ret
.Lca:
        .short  0x4303
pcrel_b:
        mov     .Lcb, r12
        ret
.Lcb:
        .short  0x4304

; Repeats with a jump inside; the second copy's inner label is also reached
; from outside when r12 is 1, so that copy may not become a body.
jump_private:
        clr     r13
        cmp     #1, r12
        jeq     .Lj2
        mov     #0x3131, r14
        tst     r13
        jne     1f
        add     r14, r13
1:      add     #0x4242, r13
        rla     r13
        xor     #0x0606, r13
        mov     #1, r15
        mov     #0x3131, r14
        tst     r13
        jne     .Lj2
        add     r14, r13
.Lj2:   add     #0x4242, r13
        rla     r13
        xor     #0x0606, r13
        mov     #2, r15
        mov     #0x3131, r14
        tst     r13
        jne     1f
        add     r14, r13
1:      add     #0x4242, r13
        rla     r13
        xor     #0x0606, r13
        mov     r13, r12
        ret

; The jump leaves at depth 0 and lands where the straight path has pushed:
; taken (r13 = 0), the pop takes the word pushed before the stretch; a body
; would pop its own return address there.
jump_depth:
        push    r4
        mov     r1, r4
        clr     r15
        push    #0x41
        tst     r13
        jeq     1f
        push    r11
1:      pop     r14
        add     r14, r15
        mov     r4, r1
        push    #0x42
        tst     r13
        jeq     1f
        push    r11
1:      pop     r14
        add     r14, r15
        mov     r4, r1
        push    #0x43
        tst     r13
        jeq     1f
        push    r11
1:      pop     r14
        add     r14, r15
        mov     r4, r1
        mov     r15, r12
        pop     r4
        ret
