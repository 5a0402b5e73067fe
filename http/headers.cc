#include "http/headers.h"

#include <array>

namespace http {
namespace {

constexpr std::array<bool, 256> MakeTokenTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_|~`")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kTokenTable = MakeTokenTable();

unsigned char AsciiLower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

bool IsTokenDelimiter(char c) { return c == ' ' || c == ',' || c == '\t'; }

}  // namespace

bool IsTokenChar(unsigned char c) { return kTokenTable[c]; }

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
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

bool HeaderMap::Has(std::string_view name) const { return map_.find(name) != map_.end(); }

std::string_view HeaderMap::Get(std::string_view name) const {
  auto it = map_.find(name);
  if (it == map_.end() || it->second.empty()) return {};
  return it->second.front();
}

const HeaderMap::Values* HeaderMap::GetValues(std::string_view name) const {
  auto it = map_.find(name);
  return it == map_.end() ? nullptr : &it->second;
}

void HeaderMap::Set(std::string_view name, std::string_view value) {
  Values& v = Entry(name);
  v.clear();
  v.emplace_back(value);
}

void HeaderMap::Add(std::string_view name, std::string_view value) { Entry(name).emplace_back(value); }

HeaderMap::Values& HeaderMap::Entry(std::string_view name) {
  auto it = map_.find(name);
  if (it == map_.end()) it = map_.emplace(std::string(name), Values{}).first;
  return it->second;
}

void HeaderMap::Remove(std::string_view name) {
  auto it = map_.find(name);
  if (it != map_.end()) map_.erase(it);
}

}  // namespace http
