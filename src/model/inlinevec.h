// InlineVector: a growable array whose first N elements live inside it.
//
// Every module of a link has a table of its areas and one of its symbols,
// and most modules have only a few of each.  As std::vectors they cost two
// heap allocations per module, which on a link of thousands of small
// modules is a tenth of the reader's work.  Here the first N elements need
// no allocation; a longer table moves to the heap once and doubles from
// there.  The elements are plain values (pointers), copied bytewise.
//
// The interface is the part of std::vector the link uses.  An InlineVector
// is neither copied nor moved: it lives in a record that stays in place.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <type_traits>

template <class T, size_t N>
class InlineVector {
  static_assert(std::is_trivially_copyable_v<T> && N > 0);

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
  size_t capacity() const { return heap_ ? heap_capacity_ : N; }
  bool empty() const { return size_ == 0; }

  T* data() { return heap_ ? heap_.get() : inline_; }
  const T* data() const { return heap_ ? heap_.get() : inline_; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }

  void reserve(size_t n) {
    if (n <= capacity()) return;
    std::unique_ptr<T[]> grown(new T[n]);
    std::copy(begin(), end(), grown.get());
    heap_ = std::move(grown);
    heap_capacity_ = n;
  }

  void push_back(const T& value) {
    const T copy = value;  // value may be an element that growth frees
    if (size_ == capacity()) reserve(2 * capacity());
    data()[size_++] = copy;
  }

 private:
  T inline_[N] = {};
  std::unique_ptr<T[]> heap_;  // null while the elements fit inline
  size_t heap_capacity_ = 0;
  size_t size_ = 0;
};
