#include "fileserver/listing.h"

#include <algorithm>
#include <array>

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

std::string DisplayName(const platform::DirectoryEntry& entry) {
  std::string name = entry.name;
  if (entry.is_directory) name += '/';
  return name;
}

}  // namespace

std::string LinkTarget(std::string_view display_name) {
  if (display_name == "*") return "*";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(display_name.size() + 2);
  bool colon_in_first = false;
  bool seen_slash = false;
  for (char ch : display_name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '/') seen_slash = true;
    if (c == ':' && !seen_slash) colon_in_first = true;
    if (kUnescaped[c]) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  if (colon_in_first) out.insert(0, "./");
  return out;
}

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void SortEntries(std::vector<platform::DirectoryEntry>* entries) {
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned values, and a prefix sorts first.
  std::sort(entries->begin(), entries->end(),
            [](const platform::DirectoryEntry& a, const platform::DirectoryEntry& b) {
              return a.name < b.name;
            });
}

void AppendListingLine(std::string* out, const platform::DirectoryEntry& entry) {
  const std::string display = DisplayName(entry);
  *out += "<a href=\"";
  *out += LinkTarget(display);
  *out += "\">";
  *out += EscapeHtml(display);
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
