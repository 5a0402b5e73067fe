#include "http/request.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include "http/byte_table.h"

namespace http {
namespace {

constexpr bool IsDigit(int c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsAlnum(int c) { return IsDigit(c) || IsAlpha(c); }
constexpr bool IsOneOf(int c, std::string_view set) {
  return c < 0x80 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

// field-value bytes: VCHAR, obs-text, SP and HTAB (RFC 9110 section 5.5).
constexpr ByteTable kValueByte = MakeByteTable([](int c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });
// Bytes accepted in a "Host" header value.
constexpr ByteTable kHostByte = MakeByteTable([](int c) { return IsAlnum(c) || IsOneOf(c, "!$%&'()*+,-.:;=[]_~"); });
// unreserved / sub-delims (RFC 3986 section 2); with pct-encoded they form a
// reg-name. Non-ASCII bytes are let through in a host as internationalised
// names are sometimes sent raw.
constexpr ByteTable kRegNameByte =
    MakeByteTable([](int c) { return IsAlnum(c) || IsOneOf(c, "-._~!$&'()*+,;=") || c >= 0x80; });
// userinfo = *( unreserved / pct-encoded / sub-delims / ":" ); an "@" may
// occur too, as the authority is split at its last "@".
constexpr ByteTable kUserInfoByte = MakeByteTable([](int c) { return IsAlnum(c) || IsOneOf(c, "-._~!$&'()*+,;=:@"); });
constexpr ByteTable kUnreservedByte = MakeByteTable([](int c) { return IsAlnum(c) || IsOneOf(c, "-._~"); });
// The address of an IPvFuture literal: unreserved / sub-delims / ":".
constexpr ByteTable kFutureByte = MakeByteTable([](int c) { return IsAlnum(c) || IsOneOf(c, "-._~!$&'()*+,;=:"); });
// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
constexpr ByteTable kSchemeByte = MakeByteTable([](int c) { return IsAlnum(c) || IsOneOf(c, "+-."); });

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimSpaceAndTab(std::string_view s) {
  const char* begin = s.data();
  const char* end = begin + s.size();
  while (begin < end && IsSpaceOrTab(*begin)) ++begin;
  while (end > begin && IsSpaceOrTab(end[-1])) --end;
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

// True when the four bytes at `at` are all in `table`: one branch for all
// four.
bool FourOf(const unsigned char* at, const ByteTable& table) {
  const unsigned all = unsigned{table[at[0]]} & unsigned{table[at[1]]} & unsigned{table[at[2]]} & unsigned{table[at[3]]};
  return all != 0;
}

bool AllOf(std::string_view s, const ByteTable& table) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  for (; i + 4 <= s.size(); i += 4) {
    if (!FourOf(bytes + i, table)) return false;
  }
  for (; i < s.size(); ++i) {
    if (!table[bytes[i]]) return false;
  }
  return true;
}

bool AllTokenChars(std::string_view s) {
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// ValidEscaped() is true when every byte of `s` is in `table` or starts a
// pct-encoded triplet, "%" HEXDIG HEXDIG.
bool ValidEscaped(std::string_view s, const ByteTable& table) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (table[c]) continue;
    if (c != '%' || i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

// PercentDecode() decodes every "%XX" of `in` into `out` ("+" stays "+").
// Returns false when a "%" is not followed by two hexadecimal digits.
bool PercentDecode(std::string_view in, std::string& out) {
  size_t first = in.find('%');
  if (first == std::string_view::npos) {
    out.assign(in);
    return true;
  }
  out.assign(in.substr(0, first));
  for (size_t i = first; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]);
    int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// port = *DIGIT, after a ":" (an empty port is allowed, RFC 3986 3.2.3).
bool ValidOptionalPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port.front() != ':') return false;
  for (unsigned char c : colon_port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// IPv4address = dec-octet "." dec-octet "." dec-octet "." dec-octet
bool ValidIpv4(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    size_t digits = 0;
    int value = 0;
    while (digits < s.size() && IsDigit(s[digits])) {
      value = value * 10 + (s[digits] - '0');
      if (++digits > 3) return false;
    }
    if (digits == 0 || value > 255) return false;
    s.remove_prefix(digits);
  }
  return s.empty();
}

// IPv6address of RFC 3986 section 3.2.2: eight groups of 1 to 4 hexadecimal
// digits separated by ":", at most one "::" standing for one or more zero
// groups, and an IPv4 address in place of the last two groups.
bool ValidIpv6(std::string_view s) {
  int groups = 0;
  bool gap = false;
  size_t i = 0;
  if (s.substr(0, 2) == "::") {
    gap = true;
    i = 2;
  } else if (s.empty() || s.front() == ':') {
    return false;
  }
  while (i < s.size()) {
    size_t colon = s.find(':', i);
    std::string_view group = s.substr(i, colon == std::string_view::npos ? std::string_view::npos : colon - i);
    if (group.find('.') != std::string_view::npos) {
      if (colon != std::string_view::npos || !ValidIpv4(group)) return false;
      groups += 2;
      break;
    }
    if (group.empty() || group.size() > 4) return false;
    for (unsigned char c : group) {
      if (HexValue(c) < 0) return false;
    }
    ++groups;
    if (colon == std::string_view::npos) break;
    i = colon + 1;
    if (i < s.size() && s[i] == ':') {
      if (gap) return false;
      gap = true;
      ++i;
    } else if (i == s.size()) {
      return false;  // a single trailing ":"
    }
  }
  return gap ? groups <= 7 : groups == 8;
}

// IP-literal = "[" ( IPv6address / IPv6addrz / IPvFuture ) "]" (RFC 3986 and
// RFC 6874); `s` is the text between the brackets.
bool ValidIpLiteral(std::string_view s) {
  if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) {
    // IPvFuture = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
    size_t dot = s.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == s.size()) return false;
    for (unsigned char c : s.substr(1, dot - 1)) {
      if (HexValue(c) < 0) return false;
    }
    return AllOf(s.substr(dot + 1), kFutureByte);
  }
  size_t zone = s.find("%25");
  if (zone == std::string_view::npos) return ValidIpv6(s);
  // ZoneID = 1*( unreserved / pct-encoded )
  std::string_view zone_id = s.substr(zone + 3);
  if (zone_id.empty() || !ValidEscaped(zone_id, kUnreservedByte)) return false;
  return ValidIpv6(s.substr(0, zone));
}

// authority = [ userinfo "@" ] host [ ":" port ]
// host      = IP-literal / IPv4address / reg-name
bool ParseAuthority(std::string_view authority, RequestTarget& out) {
  size_t at = authority.rfind('@');
  std::string_view host = authority;
  if (at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    if (!ValidEscaped(user, kUserInfoByte)) return false;
    host = authority.substr(at + 1);
    out.user.assign(user);
  }
  if (!host.empty() && host.front() == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!ValidOptionalPort(host.substr(close + 1))) return false;
    if (!ValidIpLiteral(host.substr(1, close - 1))) return false;
  } else {
    size_t colon = host.rfind(':');
    std::string_view name = host.substr(0, colon);
    if (colon != std::string_view::npos && !ValidOptionalPort(host.substr(colon))) return false;
    if (!ValidEscaped(name, kRegNameByte)) return false;
  }
  out.host.assign(host);
  return true;
}

// Parses an origin-form or absolute-form target (RFC 3986 section 3):
//   [ scheme ":" ] hier-part [ "?" query ]
// without a fragment, as a request carries none.
bool ParseUri(std::string_view text, RequestTarget& out) {
  std::string_view rest = text;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ':') {
      if (i == 0) return false;  // "missing protocol scheme"
      out.scheme.assign(text.substr(0, i));
      for (char& s : out.scheme) {
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s + 32);
      }
      rest = text.substr(i + 1);
      break;
    }
    if (!kSchemeByte[c] || (i == 0 && !IsAlpha(c))) break;  // no scheme
  }

  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    if (question + 1 == rest.size()) {
      out.force_query = true;  // the only "?" ends the target
    } else {
      out.raw_query.assign(rest.substr(question + 1));
    }
    rest = rest.substr(0, question);
  }

  if (rest.empty() || rest.front() != '/') {
    if (out.scheme.empty()) return false;
    out.opaque.assign(rest);  // rootless: "mailto:user@example.com"
    return true;
  }
  if (!out.scheme.empty() && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (!ParseAuthority(authority.substr(0, slash), out)) return false;
  }
  out.raw_path.assign(rest);
  return PercentDecode(rest, out.path);
}

// HTTP-version = "HTTP/" DIGIT "." DIGIT (RFC 9112 section 2.3), upper case.
bool ParseHttpVersion(std::string_view text, int* major, int* minor) {
  if (text.size() != 8 || text.substr(0, 5) != "HTTP/" || !IsDigit(text[5]) || text[6] != '.' ||
      !IsDigit(text[7])) {
    return false;
  }
  *major = text[5] - '0';
  *minor = text[7] - '0';
  return true;
}

// request-line = method SP request-target SP HTTP-version (RFC 9112 section 3)
// Everything after the second space is the version text, so neither the
// method nor the target holds a space.
bool ParseRequestLine(std::string_view line, HttpRequest& out) {
  size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, second - first - 1);
  std::string_view version = line.substr(second + 1);
  if (method.empty() || !AllTokenChars(method)) return false;
  if (!ParseHttpVersion(version, &out.major, &out.minor)) return false;
  out.method.assign(method);
  out.target.assign(target);
  out.version_text.assign(version);
  return ParseRequestTarget(method, target, out.url);
}

// HasControlByte() is true when `text` holds a byte below 0x20 or DEL. It
// looks at eight bytes at a time. A word w has a byte below n (n <= 0x80)
// when (w - n * kOnes) & ~w & kHighs is not 0: a byte from 0x80 up never
// sets its high bit there, and a borrow only starts at a byte below n,
// which is then marked itself.
bool HasControlByte(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  const size_t size = text.size();
  if (size < 8) {
    for (unsigned char c : text) {
      if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
  }
  auto marks = [&text](size_t at) {
    uint64_t w;
    std::memcpy(&w, text.data() + at, sizeof w);
    uint64_t del = w ^ (0x7f * kOnes);  // a DEL byte becomes 0
    return ((w - 0x20 * kOnes) & ~w) | ((del - kOnes) & ~del);
  };
  // The last word ends with the text, overlapping the one before.
  uint64_t found = marks(size - 8);
  size_t at = 0;
  for (; at + 16 < size; at += 16) found |= marks(at) | marks(at + 8);
  if (at + 8 < size) found |= marks(at);
  return (found & kHighs) != 0;
}

// ValidFieldValue() is true when every byte of `value` is a field-value
// byte; byte by byte only when a word holds a tab or a fault.
bool ValidFieldValue(std::string_view value) { return !HasControlByte(value) || AllOf(value, kValueByte); }

// What the header lines so far gave besides the header map.
struct FieldTally {
  bool spaced_name = false;  // some name holds a space
  size_t host_lines = 0;     // "Host" lines; the first one's value is in the request's host
};

// True for "Host" in any letter case, of a name of token characters or
// spaces: OR-ing 0x20 into a byte gives 'h', 'o', 's' or 't' only for that
// letter in either case.
bool IsHostName(std::string_view name) {
  if (name.size() != 4) return false;
  uint32_t word;
  std::memcpy(&word, name.data(), sizeof word);
  uint32_t host;
  std::memcpy(&host, "host", sizeof host);
  return (word | 0x20202020u) == host;
}

constexpr size_t kNotInHead = static_cast<size_t>(-1);

// field-line = field-name ":" OWS field-value OWS (RFC 9112 section 5)
// A name may also hold spaces: it is then kept as sent, `spaced_name` is
// set, and the request is refused later. "Host" lines are counted and the
// first one's value kept in `out.host`, never in the map: the request
// carries its host apart from its headers. The line lies in the head at
// `at` from its first byte, or, with `at` kNotInHead, elsewhere (a folded
// line): then it is copied.
bool AddHeaderLine(std::string_view line, size_t at, HttpRequest& out, FieldTally& tally) {
  // A name of token characters ends at the first other byte, which is the
  // colon; any other line (a space in the name, a bad byte, no colon) is
  // judged the long way.
  const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
  const size_t size = line.size();
  size_t colon = 0;
  // Four bytes a round while all four are token bytes.
  while (colon + 4 <= size && FourOf(bytes + colon, kTokenTable)) colon += 4;
  while (colon < size && kTokenTable[bytes[colon]]) ++colon;
  if (colon == 0 || colon == size || line[colon] != ':') {
    colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    for (unsigned char c : line.substr(0, colon)) {
      if (IsTokenChar(c)) continue;
      if (c != ' ') return false;
      tally.spaced_name = true;  // refused once the head is read
    }
  }
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = TrimSpaceAndTab(line.substr(colon + 1));
  if (!ValidFieldValue(value)) return false;
  if (IsHostName(name)) {
    if (tally.host_lines++ == 0) out.host.assign(value);
  } else if (at != kNotInHead) {
    out.headers.AddHeadLine(name, at, value, at + static_cast<size_t>(value.data() - line.data()));
  } else {
    out.headers.Add(name, value);
  }
  return true;
}

// Content-Length = 1*DIGIT, at most 2^63 - 1; leading zeros are fine.
bool ParseContentLength(std::string_view text, int64_t* out) {
  if (text.empty()) return false;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (unsigned char c : text) {
    if (!IsDigit(c)) return false;
    int digit = c - '0';
    if (value > (kMax - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

// Surrounding bytes ignored when Content-Length values are compared.
std::string_view TrimLengthSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Close requested (RFC 9112 section 9.3): any "Connection" element "close";
// for HTTP/1.0 also the lack of a "keep-alive" element.
bool RequestAsksClose(const HttpRequest& request) {
  bool close = false;
  bool keep_alive = false;
  request.headers.ForEach("Connection", [&](std::string_view rest) {
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view element = TrimSpaceAndTab(rest.substr(0, comma));
      if (EqualsIgnoreCase(element, "close")) close = true;
      if (EqualsIgnoreCase(element, "keep-alive")) keep_alive = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  });
  if (request.major == 1 && request.minor == 0 && !keep_alive) return true;
  return close;
}

// FindLf() is the position of the first LF in `data` at or after `from`
// (which is below data.size()), or npos.
size_t FindLf(std::string_view data, size_t from) {
  const void* lf = std::memchr(data.data() + from, '\n', data.size() - from);
  return lf == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(lf) - data.data());
}

// The lines of one request head, read through the connection's buffer. While
// the head fits the buffer its bytes stay there unconsumed and lines are
// offsets into it, so nothing is copied out; a head that outgrows the buffer
// is moved into the progress's spill, line by line, so that bytes after the
// head stay buffered for the body or the next request. Offsets stay valid
// across both forms and across attempts, and the position of the next line
// and how far it was searched live in the progress, so an attempt goes on
// where the last one stopped. A view from Text() lasts until the next Next()
// or Peek().
class HeadLines {
 public:
  enum class Got { kLine, kEnd, kFailure, kNotReady };

  struct Span {
    size_t begin = 0;
    size_t size = 0;
  };

  HeadLines(ConnReader& reader, HeadProgress& progress)
      : reader_(reader),
        at_(progress),
        spilled_(progress.spill != nullptr),
        line_start_(progress.line_start),
        scanned_(progress.scanned),
        first_scanned_(progress.scanned) {
    Refresh();
  }

  // Save() keeps where reading stands in the progress, for the next
  // attempt, and counts the bytes this attempt searched: the search only
  // moves forward within an attempt, from where the attempt began.
  void Save() {
    at_.touched = true;
    at_.line_start = line_start_;
    at_.scanned = scanned_;
    at_.examined += scanned_ - first_scanned_;
  }

  // True while not a single byte of the head has arrived.
  bool Empty() const { return !spilled_ && reader_.BufferedSize() == 0; }

  // Next() reads the next line: up to LF, without the LF and one CR before
  // it. kEnd when the input ends (or the allowance is used up) first.
  Got Next(Span* line) {
    if (scanned_ < data_.size()) {
      const void* lf = std::memchr(data_.data() + scanned_, '\n', data_.size() - scanned_);
      if (lf != nullptr) {
        *line = Take(static_cast<size_t>(static_cast<const char*>(lf) - data_.data()));
        return Got::kLine;
      }
      scanned_ = data_.size();
    }
    return NextAfterMore(line);
  }

  // Peek() gives the first byte of the next line without taking it.
  Got Peek(unsigned char* c) {
    if (line_start_ < data_.size()) {
      *c = static_cast<unsigned char>(data_[line_start_]);
      return Got::kLine;
    }
    return PeekAfterMore(c);
  }

  std::string_view Text(Span span) const { return data_.substr(span.begin, span.size); }

  // The head's bytes so far, up to the end of the last line taken.
  std::string_view Head() const { return data_.substr(0, line_start_); }

  // Finish() takes the head's bytes out of the connection's buffer.
  void Finish() {
    if (!spilled_) reader_.Consume(line_start_);
  }

 private:
  // The head so far: the buffer, or the spill once the head outgrew it.
  // Kept in `data_`, made again whenever either changes.
  void Refresh() { data_ = spilled_ ? std::string_view(*at_.spill) : reader_.Buffered(); }

  // Next() once the head so far holds no more LF: more bytes first.
  [[gnu::noinline]] Got NextAfterMore(Span* line) {
    for (;;) {
      if (spilled_) {
        // Bytes read since the spill began: the rest of this line moves
        // over, the bytes after it stay buffered.
        std::string_view fresh = reader_.Buffered();
        if (!fresh.empty()) {
          size_t lf = FindLf(fresh, 0);
          size_t take = lf == std::string_view::npos ? fresh.size() : lf + 1;
          std::string& spill = *at_.spill;
          spill.append(fresh.substr(0, take));
          reader_.Consume(take);
          Refresh();
          scanned_ = spill.size();
          if (lf != std::string_view::npos) {
            *line = Take(spill.size() - 1);
            return Got::kLine;
          }
        }
      }
      Got got = Fill();
      if (got != Got::kLine) return got;
      if (scanned_ < data_.size()) {
        size_t lf = FindLf(data_, scanned_);
        if (lf != std::string_view::npos) {
          *line = Take(lf);
          return Got::kLine;
        }
        scanned_ = data_.size();
      }
    }
  }

  [[gnu::noinline]] Got PeekAfterMore(unsigned char* c) {
    for (;;) {
      if (spilled_ && reader_.BufferedSize() > 0) {
        *c = static_cast<unsigned char>(reader_.Buffered().front());
        return Got::kLine;
      }
      Got got = Fill();
      if (got != Got::kLine) return got;
      if (line_start_ < data_.size()) {
        *c = static_cast<unsigned char>(data_[line_start_]);
        return Got::kLine;
      }
    }
  }

  // The line from line_start to the LF at `lf`; the next one starts after it.
  Span Take(size_t lf) {
    size_t end = lf;
    if (end > line_start_ && data_[end - 1] == '\r') --end;
    Span span{line_start_, end - line_start_};
    line_start_ = scanned_ = lf + 1;
    return span;
  }

  // Reads more input; a buffer full of head bytes is moved into the spill,
  // which outlives this attempt.
  Got Fill() {
    IoResult filled = reader_.Fill();
    if (filled.status == IoStatus::kFull) {
      if (at_.spill == nullptr) at_.spill = std::make_unique<std::string>();
      at_.touched = true;
      at_.spill->assign(reader_.Buffered());
      reader_.Consume(at_.spill->size());
      spilled_ = true;
      filled = reader_.Fill();
    }
    Refresh();
    switch (filled.status) {
      case IoStatus::kBytes: return Got::kLine;
      case IoStatus::kNotReady: return Got::kNotReady;
      case IoStatus::kEnd: return Got::kEnd;
      case IoStatus::kFailed:
      case IoStatus::kFull: break;  // not after the buffer was emptied
    }
    return Got::kFailure;
  }

  ConnReader& reader_;
  HeadProgress& at_;
  bool spilled_;
  std::string_view data_;
  // Copies of the progress's fields while this attempt runs.
  size_t line_start_;
  size_t scanned_;
  size_t first_scanned_;
};

// An HTTP/1.1 client may follow a POST body with a stray CR LF (RFC 9112
// section 2.2); up to four such bytes are dropped before the next request.
// Returns the WaitFor() status when it is kFailed or kNotReady (nothing is
// then consumed), else kBytes: fewer than four bytes before the end are
// looked at as they are.
IoStatus SkipCrLfAfterPost(ConnReader& reader) {
  IoStatus waited = reader.WaitFor(4).status;
  if (waited == IoStatus::kFailed || waited == IoStatus::kNotReady) return waited;
  std::string_view data = reader.Buffered();
  size_t n = 0;
  while (n < 4 && n < data.size() && (data[n] == '\r' || data[n] == '\n')) ++n;
  reader.Consume(n);
  return IoStatus::kBytes;
}

// Empties a target, keeping the storage of its strings.
void ClearTarget(RequestTarget& out) {
  out.scheme.clear();
  out.opaque.clear();
  out.user.clear();
  out.host.clear();
  out.path.clear();
  out.raw_path.clear();
  out.raw_query.clear();
  out.force_query = false;
}

// Clears what the previous request left, keeping the storage of its
// strings and header map for this one; the peer stays.
void ResetRequest(HttpRequest& out) {
  out.method.clear();
  out.target.clear();
  out.version_text.clear();
  ClearTarget(out.url);
  out.major = 1;
  out.minor = 1;
  out.headers.Clear();
  out.host.clear();
  out.declared_length = 0;
  out.chunked = false;
  out.close_requested = false;
  out.asks_close = false;
  out.asks_keep_alive_10 = false;
  out.is_preface = false;
  out.body = RequestBody();
}

std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 400: return "Bad Request";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

constexpr std::string_view kRejectHeaders = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// "HTTP/1.1 <code> <phrase>[: <detail>]" + headers + body.
std::string RejectReply(int code, std::string_view detail, std::string_view body) {
  std::string status = std::to_string(code);
  status += ' ';
  status += ReasonPhrase(code);
  if (!detail.empty()) {
    status += ": ";
    status += detail;
  }
  std::string out = "HTTP/1.1 ";
  out += status;
  out += kRejectHeaders;
  out += body.empty() ? std::string_view(status) : body;
  return out;
}

}  // namespace

bool ParseRequestTarget(std::string_view method, std::string_view target, RequestTarget& out) {
  ClearTarget(out);
  if (target.empty() || HasControlByte(target)) return false;
  if (method == "CONNECT" && target.front() != '/') {
    // authority-form (RFC 9112 section 3.2.3), read as the authority of an
    // "http" URL.
    std::string url = "http://";
    url.append(target);
    if (!ParseUri(url, out)) return false;
    out.scheme.clear();
    return true;
  }
  if (target == "*") {  // asterisk-form
    out.path = "*";
    out.raw_path = "*";
    return true;
  }
  return ParseUri(target, out);
}

namespace {

HeadResult ReadHead(ConnReader& reader, std::string_view last_method, HttpRequest& out, HeadProgress& progress) {
  using Got = HeadLines::Got;
  using Stage = HeadProgress::Stage;
  // The allowance runs from the head's first attempt: bytes read by an
  // attempt that had to stop count against it as they would have anyway.
  if (!progress.started) {
    reader.SetAllowance(kHeadAllowance);
    progress.started = true;
  }
  // A failure while reading the head is the head's size once the allowance
  // has run out: the peer is then cut off, not merely malformed.
  auto reject = [&reader](RejectKind kind) {
    return HeadResult{HeadStatus::kRejected, reader.AllowanceUsedUp() ? RejectKind::kHeadTooLarge : kind};
  };

  if (last_method == "POST" && !progress.post_crlf_done) {
    IoStatus skipped = SkipCrLfAfterPost(reader);
    if (skipped == IoStatus::kNotReady) return {HeadStatus::kNotReady};
    if (skipped == IoStatus::kFailed) return {HeadStatus::kReadFailure};
    progress.post_crlf_done = true;
  }
  HeadLines lines(reader, progress);
  HeadLines::Span line;
  unsigned char next = 0;
  // Where the head stands, kept in the progress only when it has to wait.
  Stage stage = progress.stage;
  HeadLines::Span field{progress.field_begin, progress.field_size};
  bool folding = progress.folding;
  FieldTally tally{progress.spaced_name, progress.host_lines};
  size_t header_lines = progress.header_lines;
  auto fail = [&](Got got) {
    if (got == Got::kNotReady) {
      lines.Save();
      progress.stage = stage;
      progress.field_begin = field.begin;
      progress.field_size = field.size;
      progress.folding = folding;
      progress.spaced_name = tally.spaced_name;
      progress.host_lines = tally.host_lines;
      progress.header_lines = header_lines;
      return HeadResult{HeadStatus::kNotReady};
    }
    return got == Got::kFailure ? HeadResult{HeadStatus::kReadFailure} : reject(RejectKind::kBadRequest);
  };
  // Each stage, once done, goes on to the next in the order below; only a
  // resumed head enters in the middle.
  switch (stage) {
    case Stage::kRequestLine: {
      Got got = lines.Next(&line);
      if (got != Got::kLine) {
        if (got == Got::kEnd && lines.Empty()) return {HeadStatus::kEndOfInput};
        return fail(got);
      }
      // The request line is judged before anything else is read, so that a
      // stray protocol (a TLS hello, say) is refused at its first LF.
      if (!ParseRequestLine(lines.Text(line), out)) return reject(RejectKind::kBadRequest);
      stage = Stage::kFirstByte;
      [[fallthrough]];
    }
    case Stage::kFirstByte: {
      Got got = lines.Peek(&next);
      if (got != Got::kLine) return fail(got);
      if (IsSpaceOrTab(static_cast<char>(next))) return reject(RejectKind::kBadRequest);
      stage = Stage::kFieldLine;
      break;
    }
    default:
      break;
  }
  for (;;) {
    if (stage == Stage::kFieldLine) {
      Got got = lines.Next(&line);
      if (got != Got::kLine) return fail(got);
      if (line.size == 0) break;  // the end of the head
      field = line;
      folding = false;
      stage = Stage::kFoldByte;
    } else if (stage == Stage::kFoldLine) {
      Got got = lines.Next(&line);
      if (got != Got::kLine) return fail(got);
      progress.folded += ' ';
      progress.folded += TrimSpaceAndTab(lines.Text(line));
      stage = Stage::kFoldByte;
    }
    // kFoldByte. obs-fold (RFC 9112 section 5.2): a line starting with SP
    // or HTAB continues the previous one; the pieces are joined by one
    // space.
    Got got = lines.Peek(&next);
    if (got != Got::kLine) return fail(got);
    if (IsSpaceOrTab(static_cast<char>(next))) {
      if (!folding) {
        progress.folded.assign(TrimSpaceAndTab(lines.Text(field)));
        progress.touched = true;
      }
      folding = true;
      stage = Stage::kFoldLine;
      continue;
    }
    // A line that was not folded starts with a name byte, and what trails
    // it is trimmed from its value (or it has no colon and is refused
    // anyway), so it goes as it came.
    const bool added = folding ? AddHeaderLine(progress.folded, kNotInHead, out, tally)
                               : AddHeaderLine(lines.Text(field), field.begin, out, tally);
    if (!added) return reject(RejectKind::kBadRequest);
    ++header_lines;
    stage = Stage::kFieldLine;
  }

  RequestHeaders& headers = out.headers;
  // The lines read from the head refer to its bytes, which stay in the
  // connection's buffer only until they are consumed: the request keeps
  // its own copy.
  headers.AdoptHead(lines.Head());
  // The "Host" lines never entered the map; out.host holds the first one's
  // value until the target's authority, if any, takes its place below.
  const size_t host_count = tally.host_lines;
  if (host_count > 1) return reject(RejectKind::kBadRequest);

  // Message body framing (RFC 9112 section 6). Only a single "chunked"
  // coding is supported; HTTP/1.0 has no transfer codings, so there the
  // header is dropped.
  if (const size_t codings = headers.Count("Transfer-Encoding"); codings > 0) {
    if (!out.AtLeast11()) {
      headers.Remove("Transfer-Encoding");
    } else if (codings != 1 || !EqualsIgnoreCase(headers.Get("Transfer-Encoding"), "chunked")) {
      return reject(RejectKind::kUnsupportedTransferCoding);
    } else {
      out.chunked = true;
    }
  }
  bool has_length = false;
  int64_t length = 0;
  if (headers.Has("Content-Length")) {
    const std::string_view sent = headers.Get("Content-Length");
    const std::string_view first = TrimLengthSpace(sent);
    size_t count = 0;
    bool same = true;
    headers.ForEach("Content-Length", [&](std::string_view value) {
      if (count++ > 0 && TrimLengthSpace(value) != first) same = false;
    });
    if (!same) return reject(RejectKind::kBadRequest);
    if (!ParseContentLength(first, &length)) return reject(RejectKind::kBadRequest);
    if (count > 1 || first.size() != sent.size()) headers.KeepOne("Content-Length", first);
    has_length = true;
  }
  out.close_requested = RequestAsksClose(out);
  if (out.chunked) {
    out.declared_length = -1;
    if (has_length) {
      // Both framings at once is a smuggling attempt or a broken
      // intermediary: the coding wins, and the connection is not reused
      // (RFC 9112 section 6.1).
      headers.Remove("Content-Length");
      out.close_requested = true;
    }
  } else {
    out.declared_length = has_length ? length : 0;
  }

  // The HTTP/2 connection preface "PRI * HTTP/2.0" (RFC 9113 section 3.4).
  bool preface_line = std::string_view(out.method) == "PRI" && std::string_view(out.target) == "*" && out.major == 2 &&
                      out.minor == 0;
  if (preface_line && header_lines == 0) {
    out.is_preface = true;
    out.declared_length = -1;
    out.close_requested = true;
  }

  if (out.major != 1 && !preface_line) return {HeadStatus::kRejected, RejectKind::kUnsupportedVersion};
  if (out.AtLeast11() && host_count == 0 && std::string_view(out.method) != "CONNECT" && !out.is_preface) {
    return {HeadStatus::kRejected, RejectKind::kMissingHost};
  }
  if (host_count == 1 && !AllOf(out.host, kHostByte)) {
    return {HeadStatus::kRejected, RejectKind::kBadHost};
  }
  // Every other name is made of token characters.
  if (tally.spaced_name) return {HeadStatus::kRejected, RejectKind::kBadHeaderName};
  if (!out.url.host.empty()) out.host = out.url.host;

  std::string_view connection = headers.Get("Connection");
  out.asks_close = out.close_requested || HasToken(connection, "close");
  out.asks_keep_alive_10 =
      !out.asks_close && out.major == 1 && out.minor == 0 && HasToken(connection, "keep-alive");

  lines.Finish();
  reader.LiftAllowance();
  out.body = RequestBody(&reader, out.is_preface ? 0 : out.declared_length);
  return {HeadStatus::kOk};
}

// Reads with `at` and readies it for the next head, or keeps what was read
// in it while the head waits.
HeadResult ReadHeadWith(ConnReader& reader, std::string_view last_method, HttpRequest& out, HeadProgress& at) {
  // Past the request line, what was read so far waits in `at.parked`:
  // `out` may be lent to other connections meanwhile. The peer stays.
  if (at.stage != HeadProgress::Stage::kRequestLine) {
    std::swap(out, *at.parked);
    out.peer.swap(at.parked->peer);
  } else {
    ResetRequest(out);
  }
  HeadResult result = ReadHead(reader, last_method, out, at);
  if (result.status != HeadStatus::kNotReady) {
    at.Reset();
  } else if (at.stage != HeadProgress::Stage::kRequestLine) {
    if (at.parked == nullptr) at.parked = std::make_unique<HttpRequest>();
    std::swap(out, *at.parked);
    out.peer.swap(at.parked->peer);
  }
  return result;
}

}  // namespace

HeadResult ReadRequestHead(ConnReader& reader, std::string_view last_method, HttpRequest& out,
                           HeadProgress* progress) {
  if (progress != nullptr) return ReadHeadWith(reader, last_method, out, *progress);
  HeadProgress fresh;
  return ReadHeadWith(reader, last_method, out, fresh);
}

std::string RejectReplyBytes(RejectKind kind) {
  switch (kind) {
    case RejectKind::kHeadTooLarge: return RejectReply(431, "", "");
    case RejectKind::kBadRequest: return RejectReply(400, "", "");
    case RejectKind::kUnsupportedTransferCoding: return RejectReply(501, "", "Unsupported transfer encoding");
    case RejectKind::kUnsupportedVersion: return RejectReply(505, "unsupported protocol version", "");
    case RejectKind::kMissingHost: return RejectReply(400, "missing required Host header", "");
    case RejectKind::kBadHost: return RejectReply(400, "malformed Host header", "");
    case RejectKind::kBadHeaderName: return RejectReply(400, "invalid header name", "");
  }
  return RejectReply(400, "", "");
}

}  // namespace http
