/* Integer arithmetic without a hardware multiplier: products, quotients,
   remainders and shifts of 16-, 32- and 64-bit values, signed and
   unsigned, all of which clang turns into calls of libc430's __mspabi_*
   helpers and shift routines.  The expected values were computed with C's
   rules (wrap-around, division truncating toward zero) on a host.  Then a
   few classic routines: gcd, integer square root, a prime sieve and a
   fixed-point sine by CORDIC. */
#include <stdint.h>

#include "check.h"

/* Runs rows of operands through multiply, divide, remainder and shifts, and compares the results
   with stored answers through check(). The rows sit in one table per integer type, and RUN fetches
   them through opaque() so that the work is done at run time. Afterwards gcd, isqrt, count_primes
   and cordic_sin put the same operators to use inside loops. Outcomes gather in the shared
   `checks` record, whose failure count main returns; a few values are also left in arith_results. */
CHECK_STATE;

/* Volatile, so the stores really reach RAM, where a debugger can read them after the program has
   stopped. */
volatile uint32_t arith_results[8];

/* One row holds the operands a and b, the expected product, quotient and remainder, then a shift
   count with the expected results of shifting a left and right by it; b plays no part in the
   shifts. The count must stay below the width of T, since C leaves larger shifts undefined. */
#define VEC(tag, T)                                    \
  struct vec_##tag {                                   \
    T a, b, mul, div, mod;                             \
    int shift;                                         \
    T shl, shr;                                        \
  };
/* Each struct tag is also the name of its table below. C keeps tags and variables in separate name
   spaces, and RUN depends on the match because it builds both names from one tag. */
VEC(int16, int16_t)
VEC(uint16, uint16_t)
VEC(int32, int32_t)
VEC(uint32, uint32_t)
VEC(int64, int64_t)
VEC(uint64, uint64_t)

static const struct vec_int16 vec_int16[] = {
    {7, 3, 21, 2, 1, 13, -8192, 0},
    {-7, 2, -14, -3, -1, 9, -3584, -1},
    {32767, 3, 32765, 10922, 1, 6, -64, 511},
    {-32767, -1, 32767, 32767, 0, 5, 32, -1024},
    {1000, -33, 32536, -30, 10, 5, 32000, 31},
    {2876, -14732, 32560, 0, 2876, 9, 30720, 5},
    {-28804, -12478, 16888, 2, -3848, 6, -8448, -451},
    {-4818, 26962, -10564, 0, -4818, 5, -23104, -151},
    {9164, 7464, -19488, 1, 1700, 14, 0, 0},
    {-8012, -23388, 17232, 0, -8012, 1, -16024, -4006},
    {-7495, -292, 25852, 25, -195, 14, 16384, -1},
    {20729, 73, 5889, 283, 70, 0, 20729, 20729},
    {-24127, 170, 27178, -141, -157, 10, 1024, -24},
};
/* Products wrap modulo 65536: 65535 * 3 is 196605, and taking off 2 * 65536 leaves 65533. */
static const struct vec_uint16 vec_uint16[] = {
    {7U, 3U, 21U, 2U, 1U, 10, 7168U, 0U},
    {7U, 2U, 14U, 3U, 1U, 3, 56U, 0U},
    {65535U, 3U, 65533U, 21845U, 0U, 7, 65408U, 511U},
    {65535U, 65535U, 1U, 1U, 0U, 5, 65504U, 2047U},
    {1000U, 33U, 33000U, 30U, 10U, 9, 53248U, 1U},
    {38084U, 17446U, 9496U, 2U, 3192U, 8, 50176U, 148U},
    {37248U, 53244U, 47616U, 0U, 37248U, 9, 0U, 72U},
    {3085U, 61000U, 31144U, 0U, 3085U, 15, 32768U, 0U},
    {3605U, 35791U, 51707U, 0U, 3605U, 12, 20480U, 0U},
    {63969U, 54316U, 18092U, 1U, 9653U, 11, 2048U, 31U},
    {11222U, 83U, 13922U, 135U, 17U, 4, 48480U, 701U},
    {7528U, 108U, 26592U, 69U, 76U, 4, 54912U, 470U},
    {7667U, 13U, 34135U, 589U, 10U, 0, 7667U, 7667U},
};
/* Division drops the fraction while a right shift of a negative value rounds down: -7 / 2 gives -3
   with remainder -1, but -7 >> 6 gives -1, not 0. */
static const struct vec_int32 vec_int32[] = {
    {7L, 3L, 21L, 2L, 1L, 16, 458752L, 0L},
    {-7L, 2L, -14L, -3L, -1L, 6, -448L, -1L},
    {2147483647L, 3L, 2147483645L, 715827882L, 1L, 19, -524288L, 4095L},
    {-2147483647L, -1L, 2147483647L, 2147483647L, 0L, 17, 131072L, -16384L},
    {1000L, -33L, -33000L, -30L, 10L, 6, 64000L, 15L},
    {-884643774L, 1494228277L, 1749946282L, 0L, -884643774L, 18, -1593311232L, -3375L},
    {444528328L, 656500972L, 1226096736L, 0L, 444528328L, 16, -154664960L, 6782L},
    {1816927103L, 987747852L, 1814983668L, 1L, 829179251L, 11, 1625028608L, 887171L},
    {-1585964071L, -593166130L, 1568893086L, 2L, -399631811L, 11, -1059141632L, -774397L},
    {-262958612L, -149514791L, -1727197940L, 1L, -113443821L, 11, -1668325376L, -128398L},
    {-473928422L, -68L, -2132605672L, 6969535L, -42L, 12, 114401280L, -115706L},
    {1257416225L, 155L, 1625986555L, 8112362L, 115L, 20, 1645215744L, 1199L},
    {974392103L, -193L, 920885145L, -5048663L, 144L, 11, -1604765696L, 475777L},
};
/* A left shift may push out every set bit: 695065792 is a multiple of 4, so moving it up by 30
   leaves 0. */
static const struct vec_uint32 vec_uint32[] = {
    {7LU, 3LU, 21LU, 2LU, 1LU, 15, 229376LU, 0LU},
    {7LU, 2LU, 14LU, 3LU, 1LU, 8, 1792LU, 0LU},
    {4294967295LU, 3LU, 4294967293LU, 1431655765LU, 0LU, 13, 4294959104LU, 524287LU},
    {4294967295LU, 4294967295LU, 1LU, 1LU, 0LU, 29, 3758096384LU, 7LU},
    {1000LU, 33LU, 33000LU, 30LU, 10LU, 26, 2684354560LU, 0LU},
    {1637131435LU, 185882326LU, 3085900018LU, 8LU, 150072827LU, 6, 1697196736LU, 25580178LU},
    {490795896LU, 4196747282LU, 3009601136LU, 0LU, 490795896LU, 10, 63823872LU, 479292LU},
    {695065792LU, 501857347LU, 815646272LU, 1LU, 193208445LU, 30, 0LU, 0LU},
    {3105834894LU, 278510712LU, 1662243472LU, 11LU, 42217062LU, 10, 2099132416LU, 3033041LU},
    {2774041669LU, 1275990038LU, 1973792238LU, 2LU, 222061593LU, 4, 1434993744LU, 173377604LU},
    {86269384LU, 185LU, 3074934152LU, 466320LU, 184LU, 23, 3825205248LU, 10LU},
    {3685328020LU, 65LU, 3323120020LU, 56697354LU, 10LU, 4, 3130673472LU, 230333001LU},
    {3128872318LU, 75LU, 2737189866LU, 41718297LU, 43LU, 3, 3556142064LU, 391109039LU},
};
/* The lowest 64-bit value is written as a subtraction because 9223372036854775808 does not fit a
   signed long long constant. It is the right answer for the shift by 61: the operand's low three
   bits are 100, so a lone bit lands in the sign position. */
static const struct vec_int64 vec_int64[] = {
    {7LL, 3LL, 21LL, 2LL, 1LL, 9, 3584LL, 0LL},
    {-7LL, 2LL, -14LL, -3LL, -1LL, 37, -962072674304LL, -1LL},
    {9223372036854775807LL, 3LL, 9223372036854775805LL, 3074457345618258602LL, 1LL, 52, -4503599627370496LL, 2047LL},
    {-9223372036854775807LL, -1LL, 9223372036854775807LL, 9223372036854775807LL, 0LL, 62, 4611686018427387904LL, -2LL},
    {1000LL, -33LL, -33000LL, -30LL, 10LL, 17, 131072000LL, 0LL},
    {-5290431540264420392LL, 2100696789148023578LL, 8182651857473428464LL, -2LL, -1089037961968373236LL, 17, 4113629277645176832LL, -40362789461246LL},
    {770445906412145676LL, 7019249547860484996LL, 6008109597437188656LL, 0LL, 770445906412145676LL, 61, (-9223372036854775807LL - 1), 0LL},
    {85011093658450461LL, 4164188948843759517LL, -5219844697880957239LL, 0LL, 85011093658450461LL, 8, 3316095902853766400LL, 332074584603322LL},
    {-6697340155882097639LL, 1419595618939563164LL, -3079498654082020548LL, -4LL, -1018957680123844983LL, 36, -3818135972348952576LL, -97459127LL},
    {2259233807939224817LL, -8793638087949782482LL, 6945148492202227022LL, 0LL, 2259233807939224817LL, 40, -4231992767519129600LL, 2054761LL},
    {8526167044276930796LL, 91LL, 1117949933399534564LL, 93694143343702536LL, 20LL, 0, 8526167044276930796LL, 8526167044276930796LL},
    {-6719255320116447583LL, -140LL, -88202942884470796LL, 47994680857974625LL, -83LL, 36, 1505163317423898624LL, -97778034LL},
    {3517951027921973066LL, -199LL, 904020244490321274LL, -17678145868954638LL, 104LL, 56, 5332261958806667264LL, 48LL},
};
/* The largest value squared gives 1, as it acts like -1 modulo 2^64. */
static const struct vec_uint64 vec_uint64[] = {
    {7LLU, 3LLU, 21LLU, 2LLU, 1LLU, 49, 3940649673949184LLU, 0LLU},
    {7LLU, 2LLU, 14LLU, 3LLU, 1LLU, 23, 58720256LLU, 0LLU},
    {18446744073709551615LLU, 3LLU, 18446744073709551613LLU, 6148914691236517205LLU, 0LLU, 13, 18446744073709543424LLU, 2251799813685247LLU},
    {18446744073709551615LLU, 18446744073709551615LLU, 1LLU, 1LLU, 0LLU, 34, 18446744056529682432LLU, 1073741823LLU},
    {1000LLU, 33LLU, 33000LLU, 30LLU, 10LLU, 49, 562949953421312000LLU, 0LLU},
    {14830133162260371681LLU, 10751984941690683807LLU, 13105474532993782975LLU, 1LLU, 4078148220569687874LLU, 28, 11116099450852868096LLU, 55246551194LLU},
    {10234430686474183610LLU, 16515798886544573832LLU, 10069957986929450192LLU, 0LLU, 10234430686474183610LLU, 16, 34948692800307200LLU, 156165019019686LLU},
    {11928339493641347167LLU, 10153058657328157297LLU, 2941920858870544367LLU, 1LLU, 1775280836313189870LLU, 44, 1586938326508634112LLU, 678047LLU},
    {8826328453364699092LLU, 6710828607788924043LLU, 2938899261124216860LLU, 1LLU, 2115499845575775049LLU, 17, 15415200797019340800LLU, 67339542033116LLU},
    {11820115887975772323LLU, 827992406663689280LLU, 3707561724956607680LLU, 14LLU, 228222194684122403LLU, 55, 5872693914091126784LLU, 328LLU},
    {15309178031679317600LLU, 173LLU, 10603396940056063712LLU, 88492358564620332LLU, 164LLU, 23, 2843665630937219072LLU, 1824996236762LLU},
    {6082973483448450780LLU, 119LLU, 4450825655693129796LLU, 51117424230659250LLU, 30LLU, 54, 13186539708940812288LLU, 337LLU},
    {16910341819619847367LLU, 173LLU, 10903571148124439163LLU, 97747640575837268LLU, 3LLU, 10, 13144082151164288000LLU, 16514005683222507LLU},
};

/* Keeps the compiler from folding the operations at compile time. */
__attribute__((noinline)) static const void *opaque(const void *p) {
  /* The empty assembly emits no instruction but tells the compiler that p may have changed. It can
     then no longer tell which constant row the result points to, so it has to load the operands
     and compute. */
  __asm__ volatile("" : "+r"(p));
  return p;
}

/* U is the unsigned partner of T. The left shift is done in U because shifting a negative signed
   value left is undefined in C, and the cast to T brings the sign back. check() takes 32 bits, so
   the product is compared in two halves, and the other results are compared in T first with just
   the 0 or 1 passed on; a 64-bit difference in the upper half would otherwise be lost. A row makes
   five checks, so six tables of 13 rows make 390. */
#define RUN(tag, T, U)                                                       \
  for (unsigned i = 0; i < sizeof vec_##tag / sizeof vec_##tag[0]; i++) {   \
    const struct vec_##tag *v = opaque(&vec_##tag[i]);                       \
    check((uint32_t)(T)(v->a * v->b) == (uint32_t)v->mul &&                  \
              (uint32_t)((uint64_t)(T)(v->a * v->b) >> 16 >> 16) ==          \
                  (uint32_t)((uint64_t)v->mul >> 16 >> 16),                  \
          1);                                                                \
    check((T)(v->a / v->b) == v->div, 1);                                    \
    check((T)(v->a % v->b) == v->mod, 1);                                    \
    check((T)((U)v->a << v->shift) == v->shl, 1);                            \
    check((T)(v->a >> v->shift) == v->shr, 1);                               \
  }

/* Euclid's method: 1071 and 462 leave 147, then 21, then 0, so the answer is 21. If a is smaller
   than b, the first round merely swaps them. With b zero the result is a, and no division takes
   place. */
static uint32_t gcd(uint32_t a, uint32_t b) {
  while (b) {
    uint32_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

/* Finds the root one binary digit at a time, rounding down. For n = 10, bit starts at 4: 10 >= 4
   leaves n = 6 and root = 4; then bit = 1: 6 >= 5 leaves n = 1 and root = 3. The root of a 32-bit
   value is at most 65535, so the final cast loses nothing. */
static uint16_t isqrt(uint32_t n) {
  /* bit must be a power of four, hence the steps of two places. For n = 0 it is shifted down to 0,
     the main loop is skipped and the result is 0. */
  uint32_t root = 0, bit = 1ul << 30;
  while (bit > n) bit >>= 2;
  while (bit) {
    if (n >= root + bit) {
      n -= root + bit;
      root = (root >> 1) + bit;
    } else {
      root >>= 1;
    }
    bit >>= 2;
  }
  return (uint16_t)root;
}

/* limit must not exceed 1000, the size of composite. The marks outlive the call, which does no
   harm to a later one because they are put on true multiples alone. */
static uint16_t count_primes(uint16_t limit) {
  static uint8_t composite[1000];
  uint16_t count = 0;
  for (uint16_t i = 2; i < limit; i++) {
    if (composite[i]) continue;
    count++;
    /* Smaller multiples of i have a smaller prime factor and are marked already. The square needs
       32 bits: from i = 257 on it passes 65535, and a wrapped index would mark wrong entries. */
    for (uint32_t j = (uint32_t)i * i; j < limit; j += i) composite[j] = 1;
  }
  return count;
}

/* Q2.14 angles in radians; atan(2^-k) table. */
static const int16_t cordic_atan[14] = {12868, 7596, 4014, 2037, 1023, 512, 256,
                                        128,   64,   32,   16,   8,    4,   2};

/* Turns the vector (x, y) by ever smaller table angles, towards whichever side brings the
   remaining angle z closer to 0; y then holds the sine in Q2.14. The table adds up to 28560, about
   1.74 radians, so angles beyond that in either direction cannot be reached. */
static int16_t cordic_sin(int16_t angle) {
  /* Each turn also lengthens the vector, by about 1.647 in total. Starting at 9949 / 16384 = 0.607
     cancels this, so the final length is close to 1. */
  int32_t x = 9949, y = 0, z = angle; /* x starts at K * 2^14 */
  for (int k = 0; k < 14; k++) {
    /* Both shifted values are taken before x or y changes, as the turn needs the old pair. */
    int32_t dx = x >> k, dy = y >> k;
    if (z >= 0) {
      x -= dy;
      y += dx;
      z -= cordic_atan[k];
    } else {
      x += dy;
      y -= dx;
      z += cordic_atan[k];
    }
  }
  return (int16_t)y;
}

int main(void) {
  RUN(int16, int16_t, uint16_t)
  RUN(uint16, uint16_t, uint16_t)
  RUN(int32, int32_t, uint32_t)
  RUN(uint32, uint32_t, uint32_t)
  RUN(int64, int64_t, uint64_t)
  RUN(uint64, uint64_t, uint64_t)

  arith_results[0] = gcd(1071ul * 97ul, 462ul * 97ul);
  /* The common factor 97 scales the result to 2037 and lifts the first operand to 103887, beyond
     16 bits. */
  check(arith_results[0], 21ul * 97ul);
  check(gcd(4294967291ul, 65521ul), 1);
  arith_results[1] = isqrt(4000000000ul);
  /* 63245 squared is 3999930025, and 63246 squared is already above 4000000000. */
  check(arith_results[1], 63245);
  check(isqrt(65536ul * 65535ul), 65535);
  arith_results[2] = count_primes(1000);
  check(arith_results[2], 168);
  /* sin(pi/6) = 0.5 = 8192 in Q2.14; sin(pi/2) = 16384 */
  int16_t s30 = cordic_sin(8579), s90 = cordic_sin(25736);
  arith_results[3] = (uint16_t)s30;
  /* A window rather than one value, because the truncating shifts and the rounded table leave an
     error of a few units. */
  check(s30 > 8180 && s30 < 8205, 1);
  check(s90 > 16370 && s90 <= 16390, 1);
  /* Read after the last check, so it covers the whole run: 390 from the tables and 7 from the
     routines if none fails. */
  arith_results[4] = checks.passed;
  return CHECK_RESULT;
}
