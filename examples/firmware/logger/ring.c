/*
 * A byte queue between two indices, where equal indices mean empty.
 */
#include "ring.h"

int ring_put(struct ring* r, uint8_t byte) {
  uint8_t next = (uint8_t)((r->head + 1) % RING_SIZE);
  /* One slot stays free, so 16 slots hold 15 bytes. */
  if (next == r->tail) return 0;
  r->data[r->head] = byte;
  r->head = next;
  return 1;
}

int ring_get(struct ring* r, uint8_t* byte) {
  if (r->tail == r->head) return 0;
  *byte = r->data[r->tail];
  r->tail = (uint8_t)((r->tail + 1) % RING_SIZE);
  return 1;
}
