/* logger: an F1xx program of several files and a small library.
 *
 * Timer_A's CCR0 interrupt samples a const table of readings into a ring
 * buffer (ring.c) and toggles P1.0; main stops the watchdog, sets up the
 * port and the timer, drains the buffer, scales each reading with 32-bit
 * arithmetic (on the hardware multiplier of the F149), keeps the minimum,
 * maximum and sum, and formats a report line with the fmt library.  It
 * checks the line against the expected text and returns the number of
 * failed checks.
 */
#include <msp430.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fmt.h"
#include "ring.h"

#define SAMPLES 10

static const int16_t readings[SAMPLES] = {512, -300, 1023, 77, -1024, 640, 3, -5, 900, 250};

static struct ring rx;
static volatile uint8_t produced;

uint32_t sum;
int32_t scaled_min, scaled_max;
uint16_t count;
char line[64];
uint16_t failures;

__attribute__((interrupt(TIMERA0_VECTOR))) void sample_tick(void) {
  P1OUT ^= BIT0;
  if (produced < SAMPLES && ring_put(&rx, produced)) produced++;
}

int main(void) {
  WDTCTL = WDTPW | WDTHOLD;
  P1DIR |= BIT0;
  P1OUT &= ~BIT0;
  CCR0 = 300;
  CCTL0 = CCIE;
  TACTL = TASSEL_2 | MC_1 | TACLR;
  __eint();

  scaled_min = INT32_MAX;
  scaled_max = INT32_MIN;
  while (count < SAMPLES) {
    uint8_t index;
    __dint();
    int got = ring_get(&rx, &index);
    __eint();
    if (!got) continue;
    int32_t v = (int32_t)readings[index] * 3300 / 1024; /* millivolts */
    if (v < scaled_min) scaled_min = v;
    if (v > scaled_max) scaled_max = v;
    sum += (uint32_t)labs(v) * (uint16_t)(index + 1);
    count++;
  }
  TACTL = MC_0;
  __dint();

  char* p = fmt_field(line, "n", count);
  p = fmt_field(p, "max", (uint32_t)scaled_max);
  p = fmt_field(p, "sum", sum);
  fmt_hex16(p, (uint16_t)abs((int)scaled_min));
  const char expect[] = "n=10;max=3296;sum=77675;0CE4";
  if (strcmp(line, expect) != 0) failures++;
  if (strncmp(line, "n=10;", 5) != 0) failures++;
  if (memcmp(strchr(line, 'm'), "max=", 4) != 0) failures++;
  return failures;
}
