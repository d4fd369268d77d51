/* Checksums over fixed messages: several CRCs (bitwise and table driven),
   Adler-32, Fletcher and FNV-1a, checked against their published check
   values.  A lot of 32-bit shifting and masking, and a const table of
   function pointers to the checksum routines. */
#include <stdint.h>
#include <string.h>

#include "check.h"

/* Computes checksums of short messages and compares them with known constants through check().
   Some are computed in two ways, bit by bit and from a table, and both must agree.
   crc16_make_table has to run before crc16_ccitt_table, while the nibble table is constant. main
   calls the routines directly, then five of them through function pointers, and ends by altering a
   copy of the message in RAM. */
CHECK_STATE;

static const char digits[] = "123456789";
static const char wiki[] = "Wikipedia";

volatile uint32_t crc_results[12];

/* Takes the highest bit first. crc is the start value, which is also the result for an empty
   message. */
static uint16_t crc16_ccitt_bitwise(const uint8_t *p, unsigned n, uint16_t crc) {
  while (n--) {
    /* The cast keeps the shift unsigned: with a 16-bit int, a byte of 0x80 or more would reach the
       sign bit. */
    crc ^= (uint16_t)(*p++) << 8;
    for (int i = 0; i < 8; i++) crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x1021) : (uint16_t)(crc << 1);
  }
  return crc;
}

static uint16_t crc16_table[256];

/* Entry i is what eight bitwise steps make of i in the high byte. For i = 1 the bit reaches the
   top after seven shifts, and the eighth yields 0x1021. */
static void crc16_make_table(void) {
  for (unsigned i = 0; i < 256; i++) {
    uint16_t c = (uint16_t)(i << 8);
    for (int k = 0; k < 8; k++) c = (c & 0x8000) ? (uint16_t)((c << 1) ^ 0x1021) : (uint16_t)(c << 1);
    crc16_table[i] = c;
  }
}

/* The top byte of crc, combined with the message byte, picks the entry that replaces eight single
   steps; the low byte moves up. */
static uint16_t crc16_ccitt_table(const uint8_t *p, unsigned n, uint16_t crc) {
  while (n--) crc = (uint16_t)((crc << 8) ^ crc16_table[((crc >> 8) ^ *p++) & 0xff]);
  return crc;
}

/* Takes the lowest bit first, so the polynomial 0x8005 appears bit-reversed as 0xA001. */
static uint16_t crc16_arc(const uint8_t *p, unsigned n) {
  uint16_t crc = 0;
  while (n--) {
    crc ^= *p++;
    for (int i = 0; i < 8; i++) crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0xA001) : (uint16_t)(crc >> 1);
  }
  return crc;
}

static uint8_t crc8(const uint8_t *p, unsigned n) {
  uint8_t crc = 0;
  while (n--) {
    crc ^= *p++;
    for (int i = 0; i < 8; i++) crc = (crc & 0x80) ? (uint8_t)((crc << 1) ^ 0x07) : (uint8_t)(crc << 1);
  }
  return crc;
}

/* poly is in bit-reversed form, as bits leave at the low end. An empty message gives 0, the start
   value inverted. */
static uint32_t crc32_bitwise(const uint8_t *p, unsigned n, uint32_t poly) {
  uint32_t crc = 0xFFFFFFFFul;
  while (n--) {
    crc ^= *p++;
    for (int i = 0; i < 8; i++) crc = (crc & 1) ? (crc >> 1) ^ poly : crc >> 1;
  }
  return ~crc;
}

/* Half-byte table: 16 entries instead of 256 keep the constant small. */
static const uint32_t crc32_nibble[16] = {
    0x00000000ul, 0x1DB71064ul, 0x3B6E20C8ul, 0x26D930ACul, 0x76DC4190ul, 0x6B6B51F4ul,
    0x4DB26158ul, 0x5005713Cul, 0xEDB88320ul, 0xF00F9344ul, 0xD6D6A3E8ul, 0xCB61B38Cul,
    0x9B64C2B0ul, 0x86D3D2D4ul, 0xA00AE278ul, 0xBDBDF21Cul};

/* Handles the low half of the byte first, then the high half. The table belongs to 0xEDB88320, its
   entry 8, so another polynomial needs another table. */
static uint32_t crc32_nibbles(const uint8_t *p, unsigned n) {
  uint32_t crc = 0xFFFFFFFFul;
  while (n--) {
    crc ^= *p++;
    crc = (crc >> 4) ^ crc32_nibble[crc & 15];
    crc = (crc >> 4) ^ crc32_nibble[crc & 15];
  }
  return ~crc;
}

/* b adds up the successive values of a, which makes the result depend on byte order. Both stay
   below 65521 and so fit in 16 bits each. */
static uint32_t adler32(const uint8_t *p, unsigned n) {
  uint32_t a = 1, b = 0;
  while (n--) {
    a = (a + *p++) % 65521u;
    b = (b + a) % 65521u;
  }
  return (b << 16) | a;
}

/* The sums stay below 255, so adding a byte cannot overflow. The bytes of "abcde" add up to 495,
   which leaves 240, the low byte 0xF0. */
static uint16_t fletcher16(const uint8_t *p, unsigned n) {
  uint16_t s1 = 0, s2 = 0;
  while (n--) {
    s1 = (uint16_t)((s1 + *p++) % 255);
    s2 = (uint16_t)((s2 + s1) % 255);
  }
  return (uint16_t)((s2 << 8) | s1);
}

static uint32_t fnv1a(const uint8_t *p, unsigned n) {
  uint32_t h = 0x811C9DC5ul;
  while (n--) {
    h ^= *p++;
    /* Wraps modulo 2^32, which is part of the hash. */
    h *= 16777619ul;
  }
  return h;
}

typedef uint32_t (*sum_fn)(const uint8_t *, unsigned);

/* These wrappers fix the start value or polynomial so that the routines share the sum_fn
   signature. */
static uint32_t sum_crc16(const uint8_t *p, unsigned n) { return crc16_ccitt_bitwise(p, n, 0xFFFF); }
static uint32_t sum_crc32(const uint8_t *p, unsigned n) { return crc32_bitwise(p, n, 0xEDB88320ul); }
static uint32_t sum_crc32c(const uint8_t *p, unsigned n) { return crc32_bitwise(p, n, 0x82F63B78ul); }

/* Jumps through this table need its words re-targeted when -O moves code:
   the importer keeps such a table in the function-literal area. */
static const sum_fn sums[] = {sum_crc16, sum_crc32, sum_crc32c, adler32, fnv1a};
/* Must keep the order and length of sums, since the loop in main uses one index for both. */
static const uint32_t sums_digits[] = {0x29B1, 0xCBF43926ul, 0xE3069283ul, 0x091E01DEul, 0xBB86B11Cul};

int main(void) {
  const uint8_t *d = (const uint8_t *)digits;
  unsigned n = (unsigned)strlen(digits);

  crc_results[0] = crc16_ccitt_bitwise(d, n, 0xFFFF);
  check(crc_results[0], 0x29B1);                       /* CRC-16/CCITT-FALSE */
  check(crc16_ccitt_bitwise(d, n, 0), 0x31C3);          /* CRC-16/XMODEM */
  crc16_make_table();
  crc_results[1] = crc16_ccitt_table(d, n, 0xFFFF);
  check(crc_results[1], 0x29B1);
  crc_results[2] = crc16_arc(d, n);
  check(crc_results[2], 0xBB3D);                       /* CRC-16/ARC */
  crc_results[3] = crc8(d, n);
  check(crc_results[3], 0xF4);                         /* CRC-8 */
  crc_results[4] = crc32_bitwise(d, n, 0xEDB88320ul);
  check(crc_results[4], 0xCBF43926ul);                 /* CRC-32 */
  crc_results[5] = crc32_nibbles(d, n);
  check(crc_results[5], 0xCBF43926ul);
  crc_results[6] = adler32((const uint8_t *)wiki, (unsigned)strlen(wiki));
  check(crc_results[6], 0x11E60398ul);                 /* Adler-32 of "Wikipedia" */
  crc_results[7] = fletcher16((const uint8_t *)"abcde", 5);
  check(crc_results[7], 0xC8F0);
  check(fletcher16((const uint8_t *)"abcdef", 6), 0x2057);
  crc_results[8] = fnv1a((const uint8_t *)"foobar", 6);
  check(crc_results[8], 0xBF9CF968ul);                 /* FNV-1a 32 */
  check(fnv1a((const uint8_t *)"", 0), 0x811C9DC5ul);

  for (unsigned i = 0; i < sizeof sums / sizeof sums[0]; i++) check(sums[i](d, n), sums_digits[i]);

  /* The same message in RAM, changed one byte at a time: every CRC must
     change with it. */
  uint8_t buf[16];
  /* Copies the nine digits without the terminating zero; the length is passed along instead. */
  memcpy(buf, digits, n);
  uint32_t before = crc32_nibbles(buf, n);
  /* Turns '5' into '4'. Flipping the same bit again restores the message, and the CRC must return
     to its earlier value. */
  buf[4] ^= 1;
  check(crc32_nibbles(buf, n) != before, 1);
  buf[4] ^= 1;
  check(crc32_nibbles(buf, n), before);
  crc_results[9] = checks.passed;
  return CHECK_RESULT;
}
