// InlineVector: a growable array whose first N elements live inside it.
//
// Every module of a link has a table of its areas and one of its symbols,
// and most modules have only a few of each.  As std::vectors they cost two
// heap allocations per module, which on a link of thousands of small
// modules is a tenth of the reader's work.  Here the first N elements need
// no allocation; a longer table moves once to room cut from the record
// blocks (base/lkdiag.h) and doubles from there, unless the owner reserves
// what it knows it needs.
//
// The table is as small as it can be, since there is one per module: the
// inline elements share their room with the pointer to the outside room,
// and the counts are 32 bits.  Outside room is never freed on its own (it
// lives as long as the records, and a table outgrows it at most a few
// times), so the table has no destructor and a record holding one needs
// none either.  The elements are plain values (pointers), copied bytewise.
//
// The interface is the part of std::vector the link uses.  An InlineVector
// is neither copied nor moved: it lives in a record that stays in place.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <type_traits>

#include "base/lkdiag.h"

template <class T, size_t N>
class InlineVector {
  static_assert(std::is_trivially_copyable_v<T> && N > 0 && N < UINT32_MAX);

 public:
  InlineVector() = default;
  InlineVector(const InlineVector&) = delete;
  InlineVector& operator=(const InlineVector&) = delete;

  InlineVector& operator=(std::initializer_list<T> values) {
    size_ = 0;
    reserve(values.size());
    for (const T& v : values) push_back(v);
    return *this;
  }

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

  T* data() { return capacity_ > N ? outside_ : inline_; }
  const T* data() const { return capacity_ > N ? outside_ : inline_; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }

  void reserve(size_t n) {
    if (n <= capacity()) return;
    if (n > UINT32_MAX / sizeof(T)) throw std::bad_alloc();
    T* grown = static_cast<T*>(diag_record_memory(n * sizeof(T), alignof(T)));
    std::copy(begin(), end(), grown);
    outside_ = grown;  // the inline elements are read before this ends them
    capacity_ = static_cast<uint32_t>(n);
  }

  void push_back(const T& value) {
    const T copy = value;  // value may be an element that growth moves
    if (size_ == capacity_) reserve(2 * size_t{capacity_});
    data()[size_++] = copy;
  }

 private:
  union {
    T inline_[N] = {};  // while capacity_ == N
    T* outside_;        // once capacity_ > N
  };
  uint32_t size_ = 0;
  uint32_t capacity_ = N;
};
