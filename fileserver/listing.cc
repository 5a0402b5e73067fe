#include "fileserver/listing.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "http/operator_log.h"

namespace fileserver {
namespace {

constexpr std::string_view kPageHead =
    "<!doctype html>\n"
    "<meta name=\"viewport\" content=\"width=device-width\">\n"
    "<pre>\n";
constexpr std::string_view kPageTail = "</pre>\n";

// Bytes that stay as they are in a link target.
constexpr std::array<bool, 256> MakeUnescapedTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("-._~$&+,/:;=@")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kUnescaped = MakeUnescapedTable();

// The bytes of `name` with every byte outside the unescaped set as "%XX";
// runs of unescaped bytes are appended whole.
void AppendPercentEncoded(std::string* out, std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t run = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (kUnescaped[c]) continue;
    out->append(name.data() + run, i - run);
    const char escaped[3] = {'%', kHex[c >> 4], kHex[c & 0xF]};
    out->append(escaped, 3);
    run = i + 1;
  }
  out->append(name.data() + run, name.size() - run);
}

// The link target of the display name made of `name` and, for a
// directory, a "/" after it. "/" is never encoded, so the name's bytes are
// encoded alone and the "/" follows; only the display name "*" stays "*",
// and "./" goes in front when the part before the first "/" holds a ":".
void AppendLinkTarget(std::string* out, std::string_view name, bool is_directory) {
  if (name == "*" && !is_directory) {
    *out += '*';
    return;
  }
  if (name.substr(0, name.find('/')).find(':') != std::string_view::npos) *out += "./";
  AppendPercentEncoded(out, name);
  if (is_directory) *out += '/';
}

// The bytes of `text` with & < > " ' replaced; runs of other bytes are
// appended whole.
void AppendHtmlEscaped(std::string* out, std::string_view text) {
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&#34;"; break;
      case '\'': entity = "&#39;"; break;
      default: continue;
    }
    out->append(text.data() + run, i - run);
    out->append(entity);
    run = i + 1;
  }
  out->append(text.data() + run, text.size() - run);
}

// The first 8 bytes of a name as a big-endian number, zeros after a
// shorter name's end. Numbers compare as the names' bytes do (unsigned, a
// prefix first), because a name never holds a zero byte: equal keys mean
// equal names, or two names of at least 8 bytes that agree that far.
uint64_t SortKey(std::string_view name) {
  uint64_t key = 0;
  const size_t n = name.size() < 8 ? name.size() : 8;
  for (size_t i = 0; i < n; ++i) key |= uint64_t{static_cast<unsigned char>(name[i])} << (56 - 8 * i);
  return key;
}

}  // namespace

std::string LinkTarget(std::string_view display_name) {
  std::string out;
  out.reserve(display_name.size() + 2);
  AppendLinkTarget(&out, display_name, false);
  return out;
}

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendHtmlEscaped(&out, text);
  return out;
}

void SortEntries(std::vector<platform::DirectoryEntry>* entries) {
  // Sorted as (key, index) pairs: most comparisons are one of two numbers,
  // and the names move once, at the end.
  struct Keyed {
    uint64_t key;
    size_t index;
  };
  std::vector<platform::DirectoryEntry>& all = *entries;
  std::vector<Keyed> order(all.size());
  for (size_t i = 0; i < all.size(); ++i) order[i] = {SortKey(all[i].name), i};
  std::sort(order.begin(), order.end(), [&all](const Keyed& a, const Keyed& b) {
    if (a.key != b.key) return a.key < b.key;
    // std::string compares through char_traits<char>, which orders bytes as
    // unsigned values, and a prefix sorts first.
    return all[a.index].name < all[b.index].name;
  });
  std::vector<platform::DirectoryEntry> sorted;
  sorted.reserve(all.size());
  for (const Keyed& k : order) sorted.push_back(std::move(all[k.index]));
  all = std::move(sorted);
}

void AppendListingLine(std::string* out, const platform::DirectoryEntry& entry) {
  *out += "<a href=\"";
  AppendLinkTarget(out, entry.name, entry.is_directory);
  *out += "\">";
  AppendHtmlEscaped(out, entry.name);
  if (entry.is_directory) *out += '/';
  *out += "</a>\n";
}

std::string ListingPageBytes(std::vector<platform::DirectoryEntry> entries) {
  SortEntries(&entries);
  std::string page(kPageHead);
  for (const platform::DirectoryEntry& entry : entries) AppendListingLine(&page, entry);
  page += kPageTail;
  return page;
}

void ListingPage(http::Response& response, const http::HttpRequest& /*request*/, int dir_fd,
                 std::string_view dir_path) {
  std::vector<platform::DirectoryEntry> entries;
  platform::DirectoryReadFailure failure;
  if (int err = platform::ReadDirectory(dir_fd, &entries, &failure); err != 0) {
    std::string text = "http: error reading directory: ";
    text += failure.operation;
    text += ' ';
    text += dir_path;
    if (!failure.entry.empty()) {
      text += '/';
      text += failure.entry;
    }
    text += ": ";
    text += platform::ErrorText(err);
    http::OperatorLog::Write(text);
    http::ErrorReply(response, "Error reading directory", 500);
    return;
  }
  SortEntries(&entries);

  response.Headers().Set("Content-Type", "text/html; charset=utf-8");
  // One write per line, as the lines are produced: the response collects
  // them in its body buffer, which decides the framing. A failed write (the
  // client left) is not reported; later lines come to nothing.
  (void)response.Write(kPageHead);
  std::string line;
  for (const platform::DirectoryEntry& entry : entries) {
    line.clear();
    AppendListingLine(&line, entry);
    (void)response.Write(line);
  }
  (void)response.Write(kPageTail);
}

}  // namespace fileserver
