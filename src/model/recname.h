// RecordName: a name that a record of the link keeps until the end of the run.
//
// Every symbol and every module of a link has a name, and most are a few
// characters long.  As a std::string each costs 32 bytes in its record and
// makes the record one whose destructor the record blocks must remember
// (base/lkdiag.h), another 16 bytes; in a link of thousands of small modules
// that was a fifth of the memory beside the files' texts.  A RecordName is
// one pointer: its characters lie in the record blocks, zero-terminated, with
// their length in the four bytes before them, so that c_str() and size() are
// as cheap as a std::string's.  The copy is made when the name is assigned
// and never changes after; a new assignment makes a new copy (the old one
// stays in the blocks, which only a reset gives back).
//
//   RecordName n;              // ""
//   n = std::string_view(p, len);
//   std::printf("%s", n.c_str());
//   if (n == "main") ...
//
// The interface is the part of std::string that the readers of names use;
// str() or the conversion gives a std::string where one is needed.
#pragma once

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

#include "base/lkdiag.h"

class RecordName {
 public:
  RecordName() = default;
  RecordName(const RecordName&) = default;
  RecordName& operator=(const RecordName&) = default;  // the same characters, shared
  // Inline: every symbol, module and file name of a link is assigned once,
  // and for the short names that nearly all are, the call cost as much as
  // the copy.  Longer ones, and a name that needs a new block, go to
  // assign_copy (recname.cpp).
  RecordName& operator=(std::string_view text) {
    const size_t n = text.size();
    if (n <= SHORT_MAX) {
      if (void* room = diag_record_memory_here(sizeof(uint32_t) + n + 1, 1)) {
        fill(static_cast<char*>(room), text.data(), static_cast<uint32_t>(n));
        return *this;
      }
    }
    return assign_copy(text);
  }
  RecordName& operator=(const std::string& text) { return *this = std::string_view(text); }
  RecordName& operator=(const char* text) { return *this = std::string_view(text); }
  RecordName& assign(const char* text, size_t n) { return *this = std::string_view(text, n); }

  const char* c_str() const { return chars_; }
  const char* data() const { return chars_; }
  size_t size() const {
    uint32_t n;
    std::memcpy(&n, chars_ - sizeof n, sizeof n);
    return n;
  }
  bool empty() const { return size() == 0; }
  char operator[](size_t i) const { return chars_[i]; }
  const char* begin() const { return chars_; }
  const char* end() const { return chars_ + size(); }
  std::string_view view() const { return std::string_view(chars_, size()); }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }
  // Where a std::string is wanted (a copy of the characters).
  operator std::string() const { return str(); }

  friend bool operator==(const RecordName& a, const RecordName& b) { return a.view() == b.view(); }
  friend auto operator<=>(const RecordName& a, const RecordName& b) { return a.view() <=> b.view(); }
  friend bool operator==(const RecordName& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const RecordName& a, const char* b) { return a.view() == b; }
  friend bool operator==(const RecordName& a, const std::string& b) { return a.view() == b; }
  friend std::string operator+(std::string a, const RecordName& b) { return a.append(b.view()); }
  friend std::string operator+(const char* a, const RecordName& b) { return std::string(a).append(b.view()); }
  friend std::string operator+(const RecordName& a, const char* b) { return a.str().append(b); }
  friend std::ostream& operator<<(std::ostream& out, const RecordName& n) { return out << n.view(); }

 private:
  // The longest name that the inline assignment copies.
  static constexpr size_t SHORT_MAX = 16;
  RecordName& assign_copy(std::string_view text);

  // Copies n bytes (up to sixteen) from `from` to `to` as at most two loads
  // and two stores that may overlap, for the short names that nearly all
  // are.  For a name of a few
  // characters the call into the library's memcpy (which picks its method at
  // run time) cost more than the copy.  Only bytes inside [from, from + n)
  // are read.
  static void copy_short(char* to, const char* from, size_t n) {
    if (n >= 8) {
      uint64_t head, tail;
      std::memcpy(&head, from, 8);
      std::memcpy(&tail, from + n - 8, 8);
      std::memcpy(to, &head, 8);
      std::memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4) {
      uint32_t head, tail;
      std::memcpy(&head, from, 4);
      std::memcpy(&tail, from + n - 4, 4);
      std::memcpy(to, &head, 4);
      std::memcpy(to + n - 4, &tail, 4);
    } else {
      for (size_t i = 0; i < n; ++i) to[i] = from[i];
    }
  }
  // The length, the n characters and their zero into `room`, which has
  // sizeof n + n + 1 bytes.
  void fill(char* room, const char* text, uint32_t n) {
    std::memcpy(room, &n, sizeof n);
    if (n <= SHORT_MAX) {
      copy_short(room + sizeof n, text, n);
    } else if (n <= 2 * SHORT_MAX) {
      // A file's path, mostly: two sixteen-byte moves that may overlap.
      char head[16], tail[16];
      std::memcpy(head, text, 16);
      std::memcpy(tail, text + n - 16, 16);
      std::memcpy(room + sizeof n, head, 16);
      std::memcpy(room + sizeof n + n - 16, tail, 16);
    } else {
      std::memcpy(room + sizeof n, text, n);
    }
    room[sizeof n + n] = '\0';
    chars_ = room + sizeof n;
  }

  // The length (zero) and the terminating zero of the empty name.
  static constexpr char EMPTY[sizeof(uint32_t) + 1] = {};
  const char* chars_ = EMPTY + sizeof(uint32_t);
};
