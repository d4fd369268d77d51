// Little-endian byte emitters shared by the ELF file and its DWARF tables.
//
// `Self` says where the bytes go: its member `b`, a vector it owns (the ELF
// file) or refers to (one DWARF section among several built side by side).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

template <class Self>
struct LeBytes {
  void u8(uint32_t v) { out().push_back(static_cast<uint8_t>(v)); }
  void u16(uint32_t v) {
    u8(v);
    u8(v >> 8);
  }
  void u32(uint32_t v) {
    u16(v);
    u16(v >> 16);
  }
  void bytes(const uint8_t* p, size_t n) { out().insert(out().end(), p, p + n); }
  void pad_to(uint32_t align) {
    while (out().size() % align) u8(0);
  }
  uint32_t size() const { return static_cast<uint32_t>(static_cast<const Self*>(this)->b.size()); }

 private:
  std::vector<uint8_t>& out() { return static_cast<Self*>(this)->b; }
};
