#include "fileserver/listing.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "http/operator_log.h"

namespace fileserver {
namespace {

constexpr std::string_view kPageHead =
    "<!doctype html>\n"
    "<meta name=\"viewport\" content=\"width=device-width\">\n"
    "<pre>\n";
constexpr std::string_view kPageTail = "</pre>\n";

// What a byte asks of a name's link target and link text: kEncoded bytes
// become "%XX" in the target, kEscaped bytes an entity in the text, and a
// kColon may put "./" in front of the target. A name made of bytes of none
// of these classes is copied unchanged into both.
enum ByteClass : uint8_t { kEncoded = 1, kEscaped = 2, kColon = 4 };

constexpr std::array<uint8_t, 256> MakeByteClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = kEncoded;
  for (int c = '0'; c <= '9'; ++c) t[c] = 0;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = 0;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = 0;
  for (char c : std::string_view("-._~$&+,/:;=@")) t[static_cast<unsigned char>(c)] = 0;
  for (char c : std::string_view("&<>\"'")) t[static_cast<unsigned char>(c)] |= kEscaped;
  t[':'] |= kColon;
  return t;
}
constexpr std::array<uint8_t, 256> kByteClasses = MakeByteClasses();

// The most bytes one name byte becomes: "%XX" in a target, "&amp;" (or
// another five-byte entity) in a text.
constexpr size_t kMostPerByteInTarget = 3;
constexpr size_t kMostPerByteInText = 5;

char* Put(char* p, std::string_view bytes) {
  std::memcpy(p, bytes.data(), bytes.size());
  return p + bytes.size();
}

// Writes `name` with every kEncoded byte as "%XX" at `p` (room for
// kMostPerByteInTarget bytes per byte of `name`); returns the end.
char* PutPercentEncoded(char* p, std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((kByteClasses[c] & kEncoded) == 0) {
      *p++ = ch;
    } else {
      p[0] = '%';
      p[1] = kHex[c >> 4];
      p[2] = kHex[c & 0xF];
      p += 3;
    }
  }
  return p;
}

// Writes `text` with & < > " ' replaced at `p` (room for
// kMostPerByteInText bytes per byte of `text`); returns the end.
char* PutHtmlEscaped(char* p, std::string_view text) {
  for (char ch : text) {
    if ((kByteClasses[static_cast<unsigned char>(ch)] & kEscaped) == 0) {
      *p++ = ch;
      continue;
    }
    switch (ch) {
      case '&': p = Put(p, "&amp;"); break;
      case '<': p = Put(p, "&lt;"); break;
      case '>': p = Put(p, "&gt;"); break;
      case '"': p = Put(p, "&#34;"); break;
      default: p = Put(p, "&#39;"); break;  // the single quote
    }
  }
  return p;
}

// Writes the link target of the display name made of `name` and, for a
// directory, a "/" after it, at `p`; returns the end. `classes` is the
// union of the classes of the name's bytes. "/" is never encoded, so the
// name's bytes are encoded alone and the "/" follows; only the display
// name "*" stays "*", and "./" goes in front when the part before the
// first "/" holds a ":".
char* PutLinkTarget(char* p, std::string_view name, bool is_directory, uint8_t classes) {
  if (name == "*" && !is_directory) {
    *p++ = '*';
    return p;
  }
  if ((classes & kColon) != 0 && name.substr(0, name.find('/')).find(':') != std::string_view::npos) {
    p = Put(p, "./");
  }
  p = (classes & kEncoded) != 0 ? PutPercentEncoded(p, name) : Put(p, name);
  if (is_directory) *p++ = '/';
  return p;
}

uint8_t ClassesOf(std::string_view name) {
  uint8_t classes = 0;
  for (char c : name) classes |= kByteClasses[static_cast<unsigned char>(c)];
  return classes;
}

// Runs `put` over room for `most` bytes at the end of `out`, then cuts
// `out` to what it wrote.
template <typename PutFn>
void AppendWith(std::string* out, size_t most, PutFn put) {
  const size_t at = out->size();
  out->resize(at + most);
  char* end = put(out->data() + at);
  out->resize(static_cast<size_t>(end - out->data()));
}

// The first 16 bytes of a name as two big-endian numbers, zeros after a
// shorter name's end. Keys compare as the names' bytes do (unsigned, a
// prefix first), because a name never holds a zero byte: equal keys mean
// equal names, or two names of at least 16 bytes that agree that far. 16
// bytes and not 8: names in one directory often share a stem longer than
// 8 bytes ("entry-000.txt", "entry-001.txt").
struct SortKey {
  uint64_t high;
  uint64_t low;
  bool operator==(const SortKey&) const = default;
  bool operator<(const SortKey& other) const {
    return high != other.high ? high < other.high : low < other.low;
  }
};

SortKey SortKeyOf(std::string_view name) {
  unsigned char bytes[16] = {};
  std::memcpy(bytes, name.data(), name.size() < 16 ? name.size() : 16);
  SortKey key{0, 0};
  for (int i = 0; i < 8; ++i) key.high = key.high << 8 | bytes[i];
  for (int i = 8; i < 16; ++i) key.low = key.low << 8 | bytes[i];
  return key;
}

}  // namespace

std::string LinkTarget(std::string_view display_name) {
  std::string out;
  AppendWith(&out, 2 + kMostPerByteInTarget * display_name.size(), [&](char* p) {
    return PutLinkTarget(p, display_name, false, ClassesOf(display_name));
  });
  return out;
}

std::string EscapeHtml(std::string_view text) {
  std::string out;
  AppendWith(&out, kMostPerByteInText * text.size(), [&](char* p) { return PutHtmlEscaped(p, text); });
  return out;
}

void SortEntries(std::vector<platform::DirectoryEntry>* entries) {
  // Sorted as (key, index) pairs: most comparisons are one of two keys,
  // and the names move once, at the end.
  struct Keyed {
    SortKey key;
    size_t index;
  };
  std::vector<platform::DirectoryEntry>& all = *entries;
  std::vector<Keyed> order(all.size());
  for (size_t i = 0; i < all.size(); ++i) order[i] = {SortKeyOf(all[i].name), i};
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
  constexpr std::string_view kOpen = "<a href=\"";
  constexpr std::string_view kMiddle = "\">";
  constexpr std::string_view kClose = "</a>\n";
  const std::string_view name = entry.name;
  const uint8_t classes = ClassesOf(name);
  // A name with none of the classes (the usual one) is its own target and
  // text; otherwise each takes at most its worst case.
  const size_t target_most = (classes & kEncoded) != 0 ? 2 + kMostPerByteInTarget * name.size() : 2 + name.size();
  const size_t text_most = (classes & kEscaped) != 0 ? kMostPerByteInText * name.size() : name.size();
  AppendWith(out, kOpen.size() + target_most + 1 + kMiddle.size() + text_most + 1 + kClose.size(), [&](char* p) {
    p = Put(p, kOpen);
    p = PutLinkTarget(p, name, entry.is_directory, classes);
    p = Put(p, kMiddle);
    p = (classes & kEscaped) != 0 ? PutHtmlEscaped(p, name) : Put(p, name);
    if (entry.is_directory) *p++ = '/';
    return Put(p, kClose);
  });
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
  // The response collects body bytes in a buffer of kBodyBufferSize and
  // sends each full one as a chunk; a single write longer than the buffer
  // goes out whole as a chunk of its own. Lines are gathered here into
  // runs of at most a buffer's size and written one run at a time: the
  // response cuts such runs at the same places as the lines one by one,
  // and a line longer than the buffer is still written on its own. A
  // failed write (the client left) is not reported; later runs come to
  // nothing.
  constexpr size_t kRun = http::Response::kBodyBufferSize;
  std::string run;
  run.reserve(2 * kRun + 64);
  run += kPageHead;
  // Writes the run but for its last `keep` bytes, and then those too when
  // they alone are longer than a buffer.
  auto write_all_but = [&](size_t keep) {
    const size_t done = run.size() - keep;
    if (done > 0) {
      (void)response.Write(std::string_view(run.data(), done));
      run.erase(0, done);
    }
    if (run.size() > kRun) {
      (void)response.Write(run);
      run.clear();
    }
  };
  for (const platform::DirectoryEntry& entry : entries) {
    const size_t before = run.size();
    AppendListingLine(&run, entry);
    if (run.size() > kRun) write_all_but(run.size() - before);
  }
  run += kPageTail;
  if (run.size() > kRun) write_all_but(kPageTail.size());
  (void)response.Write(run);
}

}  // namespace fileserver
