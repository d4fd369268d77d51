/* intrinsics.h: the MSP430 intrinsics of the msp430mcu headers for clang.
 *
 * <msp430.h> (through in430.h) declares __eint, __dint, __nop, the status
 * register functions, __delay_cycles, __swap_bytes and their legacy
 * spellings as compiler built-ins.  clang has none of them, so each would
 * become a call to a function that exists nowhere.  norvel-cc puts this
 * directory before the device headers, so this file stands in for theirs
 * (it keeps their include guard) and gives every one a definition in
 * inline assembly:
 *
 *   __nop()                         nop                        1 cycle
 *   __eint() / __dint()             eint / dint, then nop      2 cycles
 *   __read_status_register()        mov r2, x
 *   __write_status_register(x)      mov x, r2; nop
 *   __bis_status_register(x)        bis x, r2; nop   (x may hold LPM bits)
 *   __bic_status_register(x)        bic x, r2; nop
 *   __bis/bic_status_register_on_exit(x)
 *                                   bis/bic x on the status word that the
 *                                   interrupt saved, so it takes effect at
 *                                   reti; only inside an interrupt handler
 *   __get/set_interrupt_state()     the status register as a whole
 *   __read/write_stack_pointer()    r1
 *   __swap_bytes(x)                 swpb
 *   __even_in_range(x, max)         x (a hint for switch tables elsewhere)
 *   __norvel_interrupt(VECTOR, f)   a handler for any slot (see below)
 *   __delay_cycles(n)               exactly n cycles for a constant n
 *                                   (r13 to r15 are used)
 *
 * The nop after eint, dint and the status writes makes the change take
 * effect before the next instruction of the program on every family (the
 * F5xx parts need it after eint).
 *
 * The _on_exit forms need the handler's frame: with a frame pointer (which
 * __builtin_frame_address forces) clang's handlers begin "push r4; mov r1,
 * r4", and the interrupt pushed the return address and then the status
 * word, so the saved status word lies at 2(r4).  Outside a handler that word
 * is the caller's, so each use leaves a mark (section .norvel.on_exit with
 * the address of the place) and norvel-import refuses the object when the
 * place is not inside a function that an interrupt vector names.
 */
#ifndef __MSP430_INTRINSICS_H_
#define __MSP430_INTRINSICS_H_

#if !defined(__ASSEMBLER__)

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned int __istate_t;

static inline __attribute__((always_inline)) void __nop(void) { __asm__ volatile("nop"); }
static inline __attribute__((always_inline)) void __dint(void) { __asm__ volatile("dint\n\tnop" ::: "memory"); }
static inline __attribute__((always_inline)) void __eint(void) { __asm__ volatile("eint\n\tnop" ::: "memory"); }

static inline __attribute__((always_inline)) unsigned int __read_status_register(void) {
  unsigned int sr;
  __asm__ volatile("mov r2, %0" : "=r"(sr)::"memory");
  return sr;
}
static inline __attribute__((always_inline)) void __write_status_register(unsigned int sr) {
  __asm__ volatile("mov %0, r2\n\tnop" ::"r"(sr) : "memory");
}
static inline __attribute__((always_inline)) void __bis_status_register(unsigned int bits) {
  __asm__ volatile("bis %0, r2\n\tnop" ::"ri"(bits) : "memory");
}
static inline __attribute__((always_inline)) void __bic_status_register(unsigned int bits) {
  __asm__ volatile("bic %0, r2\n\tnop" ::"ri"(bits) : "memory");
}
static inline __attribute__((always_inline)) __istate_t __get_interrupt_state(void) {
  return __read_status_register();
}
static inline __attribute__((always_inline)) void __set_interrupt_state(__istate_t sv) {
  __write_status_register(sv);
}
static inline __attribute__((always_inline)) void* __read_stack_pointer(void) {
  void* sp;
  __asm__ volatile("mov r1, %0" : "=r"(sp));
  return sp;
}
static inline __attribute__((always_inline)) void __write_stack_pointer(void* sp) {
  __asm__ volatile("mov %0, r1" ::"r"(sp) : "memory");
}
static inline __attribute__((always_inline)) unsigned int __swap_bytes(unsigned int v) {
  __asm__("swpb %0" : "+r"(v));
  return v;
}

#define __even_in_range(x, max) ((unsigned int)(x))

/* The saved status word of the interrupt being handled; the mark lets
 * norvel-import check that the place is inside an interrupt handler. */
#define __norvel_saved_sr()                                                        \
  (__extension__({                                                                 \
    __asm__ volatile(".pushsection .norvel.on_exit,\"\",@progbits\n\t.short 1f\n\t" \
                     ".popsection\n1:");                                           \
    (volatile unsigned int*)__builtin_frame_address(0) + 1;                        \
  }))
#define __bis_status_register_on_exit(bits) ((void)(*__norvel_saved_sr() |= (unsigned int)(bits)))
#define __bic_status_register_on_exit(bits) ((void)(*__norvel_saved_sr() &= ~(unsigned int)(bits)))

/* __delay_cycles(n): n cycles exactly, n an integer constant (0 to
 * 2^32-1); r13, r14 and r15 are used.  The assembler works out the pieces:
 *   from 7 cycles on: r13 = 1 (2 cycles), the loops' decrement;
 *   an outer loop of M rounds of 196610 cycles (2 cycles to load M);
 *   an inner loop "mov #K, r15" (2) + K x "sub r13, r15; jnz" (3 each);
 *   and 0 to 4 cycles of "jmp" (2) and "nop" (1).
 * Every instruction is in register or immediate mode with its extension
 * word written out: the constant-generator forms (dec, mov #1) take one
 * cycle on the parts but are counted as indexed ones by some simulators,
 * so they are left out and the count holds for both. */
#define __delay_cycles(n)                                                     \
  __asm__ volatile(                                                           \
      ".set .Lnv_n, (%c0) & 0xffffffff\n\t"                                   \
      ".set .Lnv_loop, 0\n\t"                                                  \
      ".if .Lnv_n >= 7\n\t"                                                   \
      ".set .Lnv_loop, 1\n\t"                                                  \
      ".word 0x403d, 1\n\t"                                                   \
      ".set .Lnv_n, .Lnv_n - 2\n\t"                                           \
      ".endif\n\t"                                                            \
      ".if .Lnv_n >= 196612\n\t"                                              \
      ".set .Lnv_m, (.Lnv_n - 2) / 196610\n\t"                                \
      ".set .Lnv_n, .Lnv_n - 2 - .Lnv_m * 196610\n\t"                         \
      ".word 0x403e, .Lnv_m\n"                                                \
      "2:\n\t"                                                                \
      ".word 0x403f, 65535\n"                                                 \
      "3:\n\t"                                                                \
      "sub r13, r15\n\t"                                                      \
      "jnz 3b\n\t"                                                            \
      "sub r13, r14\n\t"                                                      \
      "jnz 2b\n\t"                                                            \
      ".endif\n\t"                                                            \
      ".if .Lnv_loop\n\t"                                                      \
      ".if .Lnv_n >= 5\n\t"                                                   \
      ".set .Lnv_k, (.Lnv_n - 2) / 3\n\t"                                     \
      ".if .Lnv_k > 65535\n\t"                                                \
      ".set .Lnv_k, 65535\n\t"                                                \
      ".endif\n\t"                                                            \
      ".set .Lnv_n, .Lnv_n - 2 - 3 * .Lnv_k\n\t"                              \
      ".word 0x403f, .Lnv_k\n"                                                \
      "4:\n\t"                                                                \
      "sub r13, r15\n\t"                                                      \
      "jnz 4b\n\t"                                                            \
      ".endif\n\t"                                                            \
      ".endif\n\t"                                                            \
      ".rept .Lnv_n / 2\n\t"                                                  \
      "jmp 5f\n"                                                              \
      "5:\n\t"                                                                \
      ".endr\n\t"                                                             \
      ".rept .Lnv_n %% 2\n\t"                                                 \
      "nop\n\t"                                                               \
      ".endr" ::"i"((unsigned long)(n))                                       \
      : "r13", "r14", "r15")

/* __norvel_interrupt(VECTOR, name) { body }: a handler for any slot of the
 * device's table.  clang's interrupt(N) takes N up to 63 only, which leaves
 * out the upper slots of the 64-slot tables (an F5529's TIMER0_A0_VECTOR is
 * 106).  This writes the vector section itself and a small handler that
 * saves the registers a C function may change (r11..r15), calls the body
 * as an ordinary function and returns with reti.  The body is a function
 * name##_body; the _on_exit intrinsics cannot be used in it. */
#define __norvel_interrupt(vector, name)                                       \
  void name##_body(void);                                                       \
  __attribute__((naked, used)) void name(void) {                               \
    __asm__ volatile(".pushsection __interrupt_vector_%c0,\"ax\",@progbits\n\t" \
                     ".short " #name "\n\t"                                      \
                     ".popsection\n\t"                                          \
                     "push r15\n\tpush r14\n\tpush r13\n\tpush r12\n\tpush r11\n\t"  \
                     "call #" #name "_body\n\t"                                 \
                     "pop r11\n\tpop r12\n\tpop r13\n\tpop r14\n\tpop r15\n\t"       \
                     "reti" ::"i"(vector));                                    \
  }                                                                            \
  void name##_body(void)

#ifdef __cplusplus
}
#endif

/* The spellings of the msp430mcu headers and of other compilers. */
#define nop() __nop()
#define _NOP() __nop()
#define READ_SP __read_stack_pointer()
#define WRITE_SP(_x) __write_stack_pointer(_x)
#define READ_SR __read_status_register()
#define WRITE_SR(_x) __write_status_register(_x)
#define _BIS_SR(_b) __bis_status_register(_b)
#define _BIC_SR(_b) __bic_status_register(_b)
#define _BIS_SR_IRQ(_b) __bis_status_register_on_exit(_b)
#define _BIC_SR_IRQ(_b) __bic_status_register_on_exit(_b)
#define __no_operation() __nop()
#define __bic_SR_register(_b) __bic_status_register(_b)
#define __bic_SR_register_on_exit(_b) __bic_status_register_on_exit(_b)
#define __bis_SR_register(_b) __bis_status_register(_b)
#define __bis_SR_register_on_exit(_b) __bis_status_register_on_exit(_b)
#define __enable_interrupt() __eint()
#define __disable_interrupt() __dint()
#define __get_SR_register() __read_status_register()
#define __get_SP_register() __read_stack_pointer()
#define _EINT() __eint()
#define _DINT() __dint()

#endif /* ! __ASSEMBLER__ */

#endif /* __MSP430_INTRINSICS_H_ */
