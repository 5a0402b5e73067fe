// Header maps for requests and responses: canonical names, ordered values.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// True for the 77 token characters of RFC 9110 (tchar).
bool IsTokenChar(unsigned char c);

// CanonicalHeaderKey() returns `name` with its first letter and every letter
// after a "-" in upper case and all other letters in lower case, when the
// name is made of token characters only; any other name is returned as is.
std::string CanonicalHeaderKey(std::string_view name);

// Token test of header values: `token` occurs in `value`, ASCII
// case-insensitively, starting at the value's start or after a space, comma
// or tab, and ending at the value's end or before a space, comma or tab.
bool HasToken(std::string_view value, std::string_view token);

// A map from header name to its values in the order they were added. Names
// are stored as given: callers pass canonical names. Iteration is in byte
// order of the names, which is the order the response writer needs.
class HeaderMap {
 public:
  using Values = std::vector<std::string>;
  using Map = std::map<std::string, Values, std::less<>>;

  // Has() is true when the name is present, even with no values.
  bool Has(std::string_view name) const;
  // Get() returns the first value, or "" when absent or without values.
  std::string_view Get(std::string_view name) const;
  // Values() returns nullptr when the name is absent.
  const Values* GetValues(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  // Makes the name present with no values (if absent) and returns its list.
  Values& Entry(std::string_view name);
  void Remove(std::string_view name);
  bool Empty() const { return map_.empty(); }
  size_t Size() const { return map_.size(); }
  void Clear() { map_.clear(); }

  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

 private:
  Map map_;
};

}  // namespace http
