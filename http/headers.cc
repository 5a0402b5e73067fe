#include "http/headers.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/random.h"

namespace http {
namespace {

unsigned char AsciiLower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

bool IsTokenDelimiter(char c) { return c == ' ' || c == ',' || c == '\t'; }

// Writes the canonical form of `name` to `out` (name.size() bytes); false,
// with nothing written, when the name holds a byte that is not a token
// character.
bool WriteCanonical(std::string_view name, char* out) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  bool upper = true;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    out[i] = c;
    upper = c == '-';
  }
  return true;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  WriteCanonical(name, out.data());
  return out;
}

bool HasToken(std::string_view value, std::string_view token) {
  if (token.empty() || value.size() < token.size()) return false;
  for (size_t i = 0; i + token.size() <= value.size(); ++i) {
    if (i > 0 && !IsTokenDelimiter(value[i - 1])) continue;
    size_t end = i + token.size();
    if (end < value.size() && !IsTokenDelimiter(value[end])) continue;
    bool same = true;
    for (size_t k = 0; k < token.size(); ++k) {
      if (AsciiLower(value[i + k]) != AsciiLower(token[k])) {
        same = false;
        break;
      }
    }
    if (same) return true;
  }
  return false;
}

HeaderMap& HeaderMap::operator=(const HeaderMap& other) {
  if (this == &other) return *this;
  Clear();
  for (const auto& [name, values] : other) {
    Values& mine = Insert(name);
    for (const std::string& value : values) mine.push_back(value);
  }
  return *this;
}

void HeaderMap::AddCanonical(std::string_view name, std::string_view value) {
  char small[64];
  if (name.size() > sizeof small) {
    Add(CanonicalHeaderKey(name), value);
  } else if (WriteCanonical(name, small)) {
    Add(std::string_view(small, name.size()), value);
  } else {
    Add(name, value);  // not a token: kept as sent
  }
}

HeaderMap::Values& HeaderMap::InsertSlow(std::string_view name) {
  if (size_ == entries_.size()) {
    entries_.emplace_back();
    renamed_ = true;  // the entries may have moved
  }
  value_type& entry = entries_[size_++];
  // A map cleared and refilled for every request or reply mostly gets the
  // names it had, in the same places: those are kept as they are.
  if (!SameBytes(entry.first, name)) {
    renamed_ = true;
    CopyInto(entry.first, name);
    entry.second.token_name_ = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return IsTokenChar(static_cast<unsigned char>(c));
    });
  }
  entry.second.clear();
  sorted_ = false;
  present_ |= ClassBit(name);
  if (size_ > kIndexFrom) [[unlikely]] {
    // Just past the mark the index is made from scratch (what it held
    // before is out of date), and again, larger, when half full.
    if (size_ == kIndexFrom + 1 || 2 * size_ > index_.size()) {
      BuildIndex();
    } else {
      IndexEntry(size_ - 1);
    }
  }
  return entry.second;
}

namespace {

// A secret of this process that every name hash starts from, so that names
// chosen to fall into one run of the index cannot be worked out ahead of
// time: a peer could otherwise send thousands of such names and make each
// insertion walk all the others.
uint64_t HashSeed() {
  static const uint64_t seed = [] {
    uint64_t value = 0;
    if (!platform::SecureRandomBytes(&value, sizeof value)) {
      // No secure source: the address of this function and the time still
      // differ from run to run.
      value = reinterpret_cast<uintptr_t>(&HashSeed) ^
              static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return value;
  }();
  return seed;
}

// FNV-1a from the seed over the name's bytes, then a final mix (the
// finaliser of MurmurHash3) so that the slot bits depend on every bit of
// the seed and the name, not only on their lowest bits.
size_t NameHash(std::string_view name) {
  uint64_t h = 14695981039346656037ull ^ HashSeed();
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return static_cast<size_t>(h);
}

}  // namespace

const HeaderMap::value_type* HeaderMap::FindIndexed(std::string_view name) const {
  const size_t mask = index_.size() - 1;
  for (size_t slot = NameHash(name) & mask;; slot = (slot + 1) & mask) {
    uint32_t at = index_[slot];
    if (at == 0) return nullptr;
    const value_type& e = entries_[at - 1];
    if (e.first.size() == name.size() && e.first.compare(0, name.size(), name) == 0) return &e;
  }
}

void HeaderMap::IndexEntry(size_t i) {
  const size_t mask = index_.size() - 1;
  size_t slot = NameHash(entries_[i].first) & mask;
  while (index_[slot] != 0) slot = (slot + 1) & mask;
  index_[slot] = static_cast<uint32_t>(i + 1);
}

void HeaderMap::BuildIndex() {
  size_t slots = 4 * kIndexFrom;
  while (slots < 4 * size_) slots *= 2;
  index_.assign(slots, 0);
  for (size_t i = 0; i < size_; ++i) IndexEntry(i);
}

namespace {

// Byte order of names; most differ in their first byte.
bool NameBefore(const std::string& a, const std::string& b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  return std::string_view(a) < std::string_view(b);
}

}  // namespace

void HeaderMap::Sort() const {
  if (!renamed_ && sorted_size_ == size_) {
    sorted_ = true;  // the same names in the same places: the same order
    return;
  }
  renamed_ = false;
  sorted_size_ = size_;
  order_.resize(size_);
  if (size_ > kIndexFrom) [[unlikely]] {
    for (size_t i = 0; i < size_; ++i) order_[i] = &entries_[i];
    std::sort(order_.begin(), order_.end(),
              [](const value_type* a, const value_type* b) { return NameBefore(a->first, b->first); });
    sorted_ = true;
    return;
  }
  for (size_t i = 0; i < size_; ++i) {
    const value_type* e = &entries_[i];
    size_t j = i;
    for (; j > 0 && NameBefore(e->first, order_[j - 1]->first); --j) order_[j] = order_[j - 1];
    order_[j] = e;
  }
  sorted_ = true;
}

void HeaderMap::Remove(std::string_view name) {
  const value_type* e = Find(name);
  if (e == nullptr) return;
  size_t i = static_cast<size_t>(e - entries_.data());
  --size_;
  if (i != size_) std::swap(entries_[i], entries_[size_]);
  renamed_ = true;
  entries_[size_].second.clear();
  sorted_ = false;
  // Rare (a few names per request), so the index is simply made again.
  if (size_ > kIndexFrom) [[unlikely]] BuildIndex();
}


bool RequestHeaders::Matches(const Line& line, std::string_view name) const {
  if (line.name_size != name.size()) return false;
  const std::string_view sent = NameOf(line);
  for (size_t k = 0; k < name.size(); ++k) {
    if (AsciiLower(sent[k]) != AsciiLower(name[k])) return false;
  }
  return true;
}

size_t RequestHeaders::FindFrom(std::string_view name, size_t from) const {
  for (size_t i = from; i < lines_size_; ++i) {
    if (Matches(lines_[i], name)) return i;
  }
  return kNone;
}

void RequestHeaders::Remove(std::string_view name) {
  size_t i = Find(name, 0);
  if (i == kNone) return;
  size_t kept = i;
  for (; i < lines_size_; ++i) {
    if (!Matches(lines_[i], name)) lines_[kept++] = lines_[i];
  }
  lines_size_ = kept;
}

void RequestHeaders::KeepOne(std::string_view name, std::string_view value) {
  const size_t first = Find(name, 0);
  if (first == kNone) return;
  // `value` may lie in own_, which the append may move.
  const std::string copy(value);
  Line& l = lines_[first];
  l.value_at = own_.size();
  l.value_size = copy.size();
  l.value_own = true;
  own_.append(copy);
  size_t kept = first + 1;
  for (size_t i = first + 1; i < lines_size_; ++i) {
    if (!Matches(lines_[i], name)) lines_[kept++] = lines_[i];
  }
  lines_size_ = kept;
}

void RequestHeaders::Add(std::string_view name, std::string_view value) {
  if (lines_size_ == lines_.size()) lines_.emplace_back();
  Line& l = lines_[lines_size_++];
  l.name_at = own_.size();
  l.name_size = name.size();
  l.name_own = true;
  own_.append(name);
  l.value_at = own_.size();
  l.value_size = value.size();
  l.value_own = true;
  own_.append(value);
  present_ |= ClassBit(name);
}

HeaderMap RequestHeaders::Canonical() const {
  HeaderMap map;
  for (size_t i = 0; i < lines_size_; ++i) map.AddCanonical(NameOf(lines_[i]), ValueOf(lines_[i]));
  return map;
}

}  // namespace http
