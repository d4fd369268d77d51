; A computed jump to an address made at run time (case0 + 8 x index): no
; stored address says where case1 is, so --compress=max must refuse the text
; (and plain -O finds nothing of 7 bytes or more, so it leaves the image
; alone).  The cases end in pop r10; ret like f1 and f2, which the strong mode
; would merge, moving case1.
        .section .bss,"aw",@nobits
        .globl  results
results:
        .skip   4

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
        push    r10
        rla     r12
        rla     r12
        rla     r12
        add     #case0, r12
        mov     r12, r0
case0:
        mov     #0x10, r12
        pop     r10
        ret
case1:
        mov     #0x20, r12
        pop     r10
        ret
