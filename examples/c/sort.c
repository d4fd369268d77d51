/* Sorting: insertion sort, shell sort, heap sort, an iterative quicksort and
   a bottom-up merge sort over pseudo-random data, plus a generic qsort-like
   routine that takes its comparison as a function pointer.  Checks that each
   result is ordered and is a permutation of the input (sum and xor of the
   elements). */
#include <stdint.h>
#include <string.h>

#include "check.h"

CHECK_STATE;

#define N 96

static int16_t data[N];
static int16_t work[N];
static int16_t scratch[N];
static int32_t big[N / 2];

volatile uint16_t sort_results[8];

static uint32_t seed = 12345;

static uint16_t next_random(void) {
  seed = seed * 1103515245ul + 12345ul;
  return (uint16_t)(seed >> 16);
}

static void fill(void) {
  for (int i = 0; i < N; i++) data[i] = (int16_t)(next_random() % 2000u) - 1000;
}

static void insertion_sort(int16_t *a, int n) {
  for (int i = 1; i < n; i++) {
    int16_t v = a[i];
    int j = i - 1;
    while (j >= 0 && a[j] > v) {
      a[j + 1] = a[j];
      j--;
    }
    a[j + 1] = v;
  }
}

static void shell_sort(int16_t *a, int n) {
  static const int gaps[] = {57, 23, 10, 4, 1};
  for (unsigned g = 0; g < sizeof gaps / sizeof gaps[0]; g++) {
    int gap = gaps[g];
    for (int i = gap; i < n; i++) {
      int16_t v = a[i];
      int j = i;
      while (j >= gap && a[j - gap] > v) {
        a[j] = a[j - gap];
        j -= gap;
      }
      a[j] = v;
    }
  }
}

static void sift_down(int16_t *a, int root, int end) {
  while (2 * root + 1 <= end) {
    int child = 2 * root + 1;
    if (child + 1 <= end && a[child] < a[child + 1]) child++;
    if (a[root] >= a[child]) return;
    int16_t t = a[root];
    a[root] = a[child];
    a[child] = t;
    root = child;
  }
}

static void heap_sort(int16_t *a, int n) {
  for (int start = (n - 2) / 2; start >= 0; start--) sift_down(a, start, n - 1);
  for (int end = n - 1; end > 0; end--) {
    int16_t t = a[0];
    a[0] = a[end];
    a[end] = t;
    sift_down(a, 0, end - 1);
  }
}

static void quick_sort(int16_t *a, int n) {
  int stack[32];
  int top = 0;
  stack[top++] = 0;
  stack[top++] = n - 1;
  while (top > 0) {
    int hi = stack[--top];
    int lo = stack[--top];
    while (lo < hi) {
      int16_t pivot = a[lo + (hi - lo) / 2];
      int i = lo, j = hi;
      while (i <= j) {
        while (a[i] < pivot) i++;
        while (a[j] > pivot) j--;
        if (i <= j) {
          int16_t t = a[i];
          a[i] = a[j];
          a[j] = t;
          i++;
          j--;
        }
      }
      /* Push the larger part, loop on the smaller: the stack stays shallow. */
      if (j - lo < hi - i) {
        if (i < hi) { stack[top++] = i; stack[top++] = hi; }
        hi = j;
      } else {
        if (lo < j) { stack[top++] = lo; stack[top++] = j; }
        lo = i;
      }
    }
  }
}

static void merge_sort(int16_t *a, int n) {
  for (int width = 1; width < n; width *= 2) {
    for (int lo = 0; lo < n; lo += 2 * width) {
      int mid = lo + width < n ? lo + width : n;
      int hi = lo + 2 * width < n ? lo + 2 * width : n;
      int i = lo, j = mid, k = lo;
      while (i < mid && j < hi) scratch[k++] = a[i] <= a[j] ? a[i++] : a[j++];
      while (i < mid) scratch[k++] = a[i++];
      while (j < hi) scratch[k++] = a[j++];
    }
    memcpy(a, scratch, (size_t)n * sizeof a[0]);
  }
}

/* A generic sort in the manner of qsort: bytes and a comparison function. */
typedef int (*compare_fn)(const void *, const void *);

static void generic_sort(void *base, unsigned n, unsigned size, compare_fn cmp) {
  uint8_t *b = base;
  uint8_t tmp[8];
  for (unsigned i = 1; i < n; i++) {
    unsigned j = i;
    memcpy(tmp, b + i * size, size);
    while (j > 0 && cmp(b + (j - 1) * size, tmp) > 0) {
      memmove(b + j * size, b + (j - 1) * size, size);
      j--;
    }
    memcpy(b + j * size, tmp, size);
  }
}

static int compare_long(const void *x, const void *y) {
  int32_t a = *(const int32_t *)x, b = *(const int32_t *)y;
  return a < b ? -1 : a > b;
}

static int compare_long_desc(const void *x, const void *y) { return compare_long(y, x); }

static int ordered(const int16_t *a, int n) {
  for (int i = 1; i < n; i++)
    if (a[i - 1] > a[i]) return 0;
  return 1;
}

static uint32_t signature(const int16_t *a, int n) {
  uint16_t sum = 0, x = 0;
  for (int i = 0; i < n; i++) {
    sum += (uint16_t)a[i];
    x ^= (uint16_t)a[i];
  }
  return ((uint32_t)sum << 16) | x;
}

static int memcmp_equal(const int16_t *a, const int16_t *b, int n) {
  for (int i = 0; i < n; i++)
    if (a[i] != b[i]) return 0;
  return 1;
}

typedef void (*sort_fn)(int16_t *, int);

int main(void) {
  static const sort_fn sorts[] = {insertion_sort, shell_sort, heap_sort, quick_sort, merge_sort};
  fill();
  uint32_t want = signature(data, N);
  check(ordered(data, N), 0);
  int16_t reference[N];
  for (unsigned s = 0; s < sizeof sorts / sizeof sorts[0]; s++) {
    memcpy(work, data, sizeof work);
    sorts[s](work, N);
    check(ordered(work, N), 1);
    check(signature(work, N), want);
    if (s == 0)
      memcpy(reference, work, sizeof reference);
    else
      check(memcmp_equal(reference, work, N), 1);
    sort_results[s] = (uint16_t)work[N / 2];
  }

  for (int i = 0; i < N / 2; i++) big[i] = (int32_t)data[i] * 1000 + data[N - 1 - i];
  generic_sort(big, N / 2, sizeof big[0], compare_long);
  int up = 1;
  for (int i = 1; i < N / 2; i++) up &= big[i - 1] <= big[i];
  check(up, 1);
  generic_sort(big, N / 2, sizeof big[0], compare_long_desc);
  int down = 1;
  for (int i = 1; i < N / 2; i++) down &= big[i - 1] >= big[i];
  check(down, 1);
  sort_results[5] = (uint16_t)big[0];
  sort_results[6] = checks.passed;
  return CHECK_RESULT;
}

/* Not raised in this program; it shows where an interrupt handler goes: the
   importer puts its address into the vector table at 0xFFE0 + 2 * 5.  It
   comes last so that -O moves it and the vector has to follow. */
volatile uint16_t ticks;

__attribute__((interrupt(5))) void timer_tick(void) { ticks++; }
