// Tables of byte classes, built at compile time, for the per-byte loops of
// the request reader, the router and the header map.
#pragma once

#include <array>

namespace http {

using ByteTable = std::array<bool, 256>;

// MakeByteTable() marks every byte c (0 to 255) for which `member(c)` holds.
template <typename Member>
constexpr ByteTable MakeByteTable(Member member) {
  ByteTable table{};
  for (int c = 0; c < 256; ++c) table[c] = member(c);
  return table;
}

}  // namespace http
