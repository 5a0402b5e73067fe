// Header maps for requests and responses: canonical names, ordered values.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/byte_table.h"

namespace http {

// The 77 token characters of RFC 9110 (tchar).
inline constexpr ByteTable kTokenTable = MakeByteTable([](int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c < 0x80 && std::string_view("!#$%&'*+-.^_|~`").find(static_cast<char>(c)) != std::string_view::npos);
});

// True for the 77 token characters of RFC 9110 (tchar).
inline bool IsTokenChar(unsigned char c) { return kTokenTable[c]; }

// CanonicalHeaderKey() returns `name` with its first letter and every letter
// after a "-" in upper case and all other letters in lower case, when the
// name is made of token characters only; any other name is returned as is.
std::string CanonicalHeaderKey(std::string_view name);

// Token test of header values: `token` occurs in `value`, ASCII
// case-insensitively, starting at the value's start or after a space, comma
// or tab, and ending at the value's end or before a space, comma or tab.
bool HasToken(std::string_view value, std::string_view token);

// SameBytes() is true when `a` and `b` hold the same bytes. Names of 8 to
// 16 bytes, most of those a reply carries, are compared as two words that
// overlap, without a call.
inline bool SameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const size_t n = a.size();
  if (n < 8 || n > 16) return a == b;
  uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, a.data(), 8);
  std::memcpy(&b0, b.data(), 8);
  std::memcpy(&a1, a.data() + n - 8, 8);
  std::memcpy(&b1, b.data() + n - 8, 8);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// CopyBytes() copies `n` bytes from `from` to `out`, which do not overlap,
// and returns the end. Header names and values are mostly short: up to 32
// bytes go as overlapping words, without a call.
inline char* CopyBytes(char* out, const char* from, size_t n) {
  auto move8 = [](char* to, const char* at) {
    uint64_t v;
    std::memcpy(&v, at, 8);
    std::memcpy(to, &v, 8);
  };
  if (n >= 8) {
    if (n > 32) {
      std::memcpy(out, from, n);
    } else if (n > 16) {
      move8(out, from);
      move8(out + 8, from + 8);
      move8(out + n - 16, from + n - 16);
      move8(out + n - 8, from + n - 8);
    } else {
      move8(out, from);
      move8(out + n - 8, from + n - 8);
    }
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(out, &a, 4);
    std::memcpy(out + n - 4, &b, 4);
  } else if (n > 0) {
    out[0] = from[0];
    out[n / 2] = from[n / 2];
    out[n - 1] = from[n - 1];
  }
  return out + n;
}

// CopyInto() makes `to` hold the bytes of `from`, in the storage `to`
// already has where it fits. It skips what assign() does for a source
// that lies inside `to`, except when it does. A string that is refilled
// for every request mostly gets a value of the length it last had, or a
// shorter one: that is a cut and a copy, without a call.
inline void CopyInto(std::string& to, std::string_view from) {
  const auto at = reinterpret_cast<uintptr_t>(from.data());
  const auto begin = reinterpret_cast<uintptr_t>(to.data());
  if (at >= begin && at <= begin + to.size()) [[unlikely]] {
    to.assign(from.data(), from.size());
    return;
  }
  if (from.size() <= to.size()) {
    to.resize(from.size());
    CopyBytes(to.data(), from.data(), from.size());
    return;
  }
  to.clear();
  to.append(from.data(), from.size());
}

// The values of one header name, in the order they were added. Cleared
// values keep their storage, so a map that is cleared and refilled for
// every request stops allocating once it has seen the request's shapes.
class HeaderValues {
 public:
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const std::string& front() const { return slots_[0]; }
  const std::string& operator[](size_t i) const { return slots_[i]; }
  const std::string* begin() const { return slots_.data(); }
  const std::string* end() const { return slots_.data() + count_; }

  void clear() { count_ = 0; }
  void push_back(std::string_view value) {
    if (count_ == slots_.size()) slots_.emplace_back();
    CopyInto(slots_[count_++], value);
  }
  // Keeps only the first value, replaced by `value`.
  void assign_one(std::string_view value) {
    count_ = 0;
    push_back(value);
  }

 private:
  friend class HeaderMap;

  std::vector<std::string> slots_;
  size_t count_ = 0;
  // Kept here by the map: whether the name these values belong to is
  // non-empty and made of token characters only.
  bool token_name_ = false;
};

// A map from header name to its values in the order they were added. Names
// are stored as given: callers pass canonical names. Iteration is in byte
// order of the names, which is the order the response writer needs.
//
// The entries sit in one vector in the order they were added. A request or
// reply has a handful of names, found by a scan that compares lengths first;
// past kIndexFrom names (a head may carry tens of thousands) an open-addressed
// index of entry positions finds them instead, so that filling the map costs
// time in proportion to its names. Iteration sorts pointers to the entries,
// once per change. Clear() keeps every entry's storage for the next use.
class HeaderMap {
 public:
  using Values = HeaderValues;
  using value_type = std::pair<std::string, Values>;

  class const_iterator {
   public:
    explicit const_iterator(const value_type* const* at) : at_(at) {}
    const value_type& operator*() const { return **at_; }
    const value_type* operator->() const { return *at_; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }
    bool operator!=(const const_iterator& other) const { return at_ != other.at_; }

   private:
    const value_type* const* at_;
  };

  HeaderMap() = default;
  HeaderMap(const HeaderMap& other) { *this = other; }
  HeaderMap& operator=(const HeaderMap& other);
  HeaderMap(HeaderMap&& other) noexcept { Swap(other); }
  HeaderMap& operator=(HeaderMap&& other) noexcept {
    Swap(other);
    other.Clear();
    return *this;
  }

  // TokenName() is true when the entry's name is non-empty and made of
  // token characters only; judged once when the name was stored, so that
  // a map refilled with the same names never judges them again.
  static bool TokenName(const value_type& entry) { return entry.second.token_name_; }

  // Has() is true when the name is present, even with no values.
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  // Get() returns the first value, or "" when absent or without values.
  std::string_view Get(std::string_view name) const {
    const value_type* e = Find(name);
    if (e == nullptr || e->second.empty()) return {};
    return e->second.front();
  }
  // Values() returns nullptr when the name is absent.
  const Values* GetValues(std::string_view name) const {
    const value_type* e = Find(name);
    return e == nullptr ? nullptr : &e->second;
  }
  void Set(std::string_view name, std::string_view value) { Entry(name).assign_one(value); }
  void Add(std::string_view name, std::string_view value) { Entry(name).push_back(value); }
  // AddCanonical() adds under CanonicalHeaderKey(name) without building the
  // canonical name elsewhere first.
  void AddCanonical(std::string_view name, std::string_view value);
  // Makes the name present with no values (if absent) and returns its list.
  Values& Entry(std::string_view name) {
    if (const value_type* e = Find(name)) return entries_[static_cast<size_t>(e - entries_.data())].second;
    return Insert(name);
  }
  void Remove(std::string_view name);
  bool Empty() const { return size_ == 0; }
  size_t Size() const { return size_; }
  // Entries with storage, live ones and cleared ones kept for reuse.
  size_t Kept() const { return entries_.size(); }
  void Clear() {
    size_ = 0;
    sorted_ = false;
    present_ = 0;
  }
  void Swap(HeaderMap& other) noexcept {
    entries_.swap(other.entries_);
    order_.swap(other.order_);
    index_.swap(other.index_);
    std::swap(size_, other.size_);
    std::swap(sorted_, other.sorted_);
    std::swap(renamed_, other.renamed_);
    std::swap(sorted_size_, other.sorted_size_);
    std::swap(present_, other.present_);
  }

  // The most names found by a scan; a map with more keeps an index.
  static constexpr size_t kIndexFrom = 32;
  // True while lookups go through the index (for tests).
  bool Indexed() const { return size_ > kIndexFrom; }

  // Iteration in byte order of the names.
  const_iterator begin() const {
    if (!sorted_) Sort();
    return const_iterator(order_.data());
  }
  const_iterator end() const {
    if (!sorted_) Sort();
    return const_iterator(order_.data() + size_);
  }

 private:
  // A bit per (length, first byte) class of the names present, so that most
  // lookups of an absent name end without a scan. Removing leaves bits set,
  // which only costs a scan.
  static uint64_t ClassBit(std::string_view name) {
    return uint64_t{1} << ((name.size() + (name.empty() ? 0 : static_cast<unsigned char>(name[0]))) & 63);
  }

  const value_type* Find(std::string_view name) const {
    if ((present_ & ClassBit(name)) == 0) return nullptr;
    if (size_ > kIndexFrom) [[unlikely]] return FindIndexed(name);
    for (size_t i = 0; i < size_; ++i) {
      if (SameBytes(entries_[i].first, name)) return &entries_[i];
    }
    return nullptr;
  }
  const value_type* FindIndexed(std::string_view name) const;
  // Appends an empty entry for `name`, reusing a cleared entry's storage.
  // A map refilled for every request mostly finds the name it is given
  // already in the next cleared entry: that needs no call.
  Values& Insert(std::string_view name) {
    if (size_ < entries_.size() && size_ < kIndexFrom && SameBytes(entries_[size_].first, name)) {
      value_type& entry = entries_[size_++];
      entry.second.clear();
      sorted_ = false;
      present_ |= ClassBit(name);
      return entry.second;
    }
    return InsertSlow(name);
  }
  Values& InsertSlow(std::string_view name);
  // Fills `index_` from the live entries, with room for as many again.
  void BuildIndex();
  void IndexEntry(size_t i);
  void Sort() const;

  // entries_[0, size_) are live; the rest are cleared entries kept for reuse.
  std::vector<value_type> entries_;
  size_t size_ = 0;
  // The live entries in byte order of their names, while `sorted_`.
  mutable std::vector<const value_type*> order_;
  mutable bool sorted_ = false;
  // Since the last Sort(), of `sorted_size_` entries: whether an entry got
  // another name, moved, or was made. While not, a map refilled with the
  // same number of entries holds the names `order_` was sorted from.
  mutable bool renamed_ = true;
  mutable size_t sorted_size_ = 0;
  uint64_t present_ = 0;
  // While size_ > kIndexFrom: slots holding an entry's position + 1 (0 when
  // free), found by the name's hash and linear probing; a power of two in
  // size, at most half full. Out of date (and unused) at or below the mark.
  std::vector<uint32_t> index_;
};


// The header lines of one request, in arrival order, as they were sent:
// each name in its own letter case and each value without the blanks
// around it. They are views, kept as offsets, into bytes the object owns:
// one copy of the request head, taken once the head is complete, and text
// added apart from it (folded values, Add()). A name is made canonical only
// when it is looked up: lookups take canonical names and match a line's
// name ASCII case-insensitively, which for names of token characters is
// the same as comparing canonical forms. Canonical() gives the map under
// canonical names. Clear() keeps the storage for the next request.
class RequestHeaders {
 public:
  // Lookups by canonical name, over every line of that name.
  bool Has(std::string_view name) const { return Find(name, 0) != kNone; }
  // The first value, or "" when absent.
  std::string_view Get(std::string_view name) const {
    const size_t i = Find(name, 0);
    return i == kNone ? std::string_view() : ValueOf(lines_[i]);
  }
  // The number of lines of the name.
  size_t Count(std::string_view name) const {
    size_t n = 0;
    for (size_t i = Find(name, 0); i != kNone; i = Find(name, i + 1)) ++n;
    return n;
  }
  // Calls `each` with every value of the name, in arrival order.
  template <typename Each>
  void ForEach(std::string_view name, Each&& each) const {
    for (size_t i = Find(name, 0); i != kNone; i = Find(name, i + 1)) each(ValueOf(lines_[i]));
  }
  // Drops every line of the name.
  void Remove(std::string_view name);
  // Keeps only the first line of the name, with `value` (copied) as its
  // value; nothing when the name is absent.
  void KeepOne(std::string_view name, std::string_view value);

  // Add() appends a line; both texts are copied.
  void Add(std::string_view name, std::string_view value);

  // For the head reader: AddHeadLine() appends a line whose name and value
  // are views of the head being read, at these offsets from its first
  // byte. The line is readable once AdoptHead() has copied the head.
  void AddHeadLine(std::string_view name, size_t name_at, std::string_view value, size_t value_at) {
    if (lines_size_ == lines_.size()) lines_.emplace_back();
    lines_[lines_size_++] = Line{name_at, name.size(), value_at, value.size(), false, false};
    present_ |= ClassBit(name);
  }
  // Takes the copy of the head's bytes that the lines added from the head
  // refer to.
  void AdoptHead(std::string_view head) { CopyInto(head_, head); }

  size_t Lines() const { return lines_size_; }
  // Line slots with storage (live ones and those kept for reuse).
  size_t Kept() const { return lines_.size(); }
  void Clear() {
    lines_size_ = 0;
    present_ = 0;
    head_.clear();
    own_.clear();
  }
  // The lines as a map under canonical names, values in arrival order
  // (a name that is not a token stays as sent).
  HeaderMap Canonical() const;

 private:
  struct Line {
    size_t name_at = 0;
    size_t name_size = 0;
    size_t value_at = 0;
    size_t value_size = 0;
    bool name_own = false;   // in own_, else in head_
    bool value_own = false;
  };
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // A bit per (length, first byte in lower case) class of the names
  // present, so that most lookups of an absent name end without a scan.
  static uint64_t ClassBit(std::string_view name) {
    const unsigned first = name.empty() ? 0 : static_cast<unsigned char>(name[0]) | 0x20;
    return uint64_t{1} << ((name.size() + first) & 63);
  }

  std::string_view NameOf(const Line& l) const {
    return std::string_view((l.name_own ? own_ : head_).data() + l.name_at, l.name_size);
  }
  std::string_view ValueOf(const Line& l) const {
    return std::string_view((l.value_own ? own_ : head_).data() + l.value_at, l.value_size);
  }
  // The first line at or after `from` with the name, or kNone.
  size_t Find(std::string_view name, size_t from) const {
    if ((present_ & ClassBit(name)) == 0) return kNone;
    return FindFrom(name, from);
  }
  size_t FindFrom(std::string_view name, size_t from) const;
  bool Matches(const Line& line, std::string_view name) const;

  // lines_[0, lines_size_) are live.
  std::vector<Line> lines_;
  size_t lines_size_ = 0;
  uint64_t present_ = 0;
  std::string head_;
  std::string own_;
};

}  // namespace http
