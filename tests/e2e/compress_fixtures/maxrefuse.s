; A jump through a table of code addresses kept in writable data, where the
; compressor cannot follow them: --compress=max must refuse the text (and
; plain -O finds nothing of 7 bytes or more, so it leaves the image alone).
; The functions share the epilogue pop r9; pop r10; ret, which the strong
; mode would merge, moving the code the table points to.
        .section .bss,"aw",@nobits
        .globl  results
results:
        .skip   4

        .section .data,"aw",@progbits
table:
        .short  case0
        .short  case1

        .text
        .globl  main
main:
        call    #f1
        call    #f2
        clr     r12
        call    #dispatch
        mov     r12, &results
        mov     #1, r12
        call    #dispatch
        mov     r12, &results+2
        clr     r12
        ret

f1:
        push    r10
        push    r9
        mov     #3, r10
        pop     r9
        pop     r10
        ret
f2:
        push    r10
        push    r9
        mov     #5, r9
        pop     r9
        pop     r10
        ret

dispatch:
        rla     r12
        mov     table(r12), r0
case0:
        mov     #0x10, r12
        ret
case1:
        mov     #0x20, r12
        ret
