/* A byte ring buffer filled by an interrupt handler and drained by main. */
#ifndef RING_H
#define RING_H
#include <stdint.h>

#define RING_SIZE 16

struct ring {
  volatile uint8_t data[RING_SIZE];
  volatile uint8_t head, tail;
};

int ring_put(struct ring* r, uint8_t byte); /* 0 when full */
int ring_get(struct ring* r, uint8_t* byte); /* 0 when empty */
#endif
