/* ticker: a G2xx program as MSP430 developers write them.
 *
 * The watchdog is stopped, P1.0 is an output, Timer0_A counts SMCLK up to
 * TACCR0 and its CCR0 interrupt toggles P1.0 and puts a sample from a const
 * table into a ring buffer, the way a UART receive handler would (when the
 * buffer is full the sample waits for the next tick, so what main receives
 * does not depend on how fast it runs).  main drains the buffer, keeps a
 * 32-bit checksum and a running sum of squares, and stops after TICKS
 * samples with the results in RAM.
 */
#include <msp430.h>
#include <stdint.h>

#define TICKS 12
#define RING 8

static const uint8_t wave[16] = {128, 176, 218, 245, 255, 245, 218, 176, 128, 79, 37, 10, 0, 10, 37, 79};

static volatile uint8_t ring[RING];
static volatile uint8_t head, tail;
volatile uint16_t ticks;
volatile uint16_t produced;
volatile uint16_t overruns;

uint32_t checksum;
uint32_t squares;
uint16_t received;

__attribute__((interrupt(TIMER0_A0_VECTOR))) void timer0_a0(void) {
  uint8_t next = (uint8_t)((head + 1) % RING);
  P1OUT ^= BIT0;
  if (produced < TICKS) {
    if (next == tail) {
      overruns++;
    } else {
      ring[head] = wave[produced % 16];
      head = next;
      produced++;
    }
  }
  ticks++;
}

static int ring_get(uint8_t* byte) {
  if (tail == head) return 0;
  *byte = ring[tail];
  tail = (uint8_t)((tail + 1) % RING);
  return 1;
}

int main(void) {
  WDTCTL = WDTPW | WDTHOLD;
  P1OUT = 0;
  P1DIR |= BIT0;
  TACCR0 = 200;
  TACCTL0 = CCIE;
  TACTL = TASSEL_2 | MC_1 | TACLR;
  __enable_interrupt();

  while (received < TICKS) {
    uint8_t b;
    __disable_interrupt();
    int got = ring_get(&b);
    __enable_interrupt();
    if (!got) continue;
    received++;
    checksum = (checksum << 5) + (checksum >> 27) + b * 2654435761u;
    squares += (uint32_t)b * b;
  }
  TACTL = MC_0;
  __disable_interrupt();
  return 0;
}
