/*
 * Maps a file extension to the Content-Type value to serve, from built-in rows merged once with
 * the system's MIME files. The first Lookup() runs Initialise(), which loads the built-in rows,
 * then passes the bytes of the files it opens through MimeLineSplitter, a line parser and Store().
 * Store() checks and completes the media type with StoredMediaType() and writes it to two maps,
 * one keyed by the extension as spelled, one by its lower-case form; Lookup() tries them in that
 * order. After the first fill the maps are only read, so returned views stay valid as long as the
 * table does.
 */
#include "fileserver/mediatypes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <utility>

namespace fileserver {
namespace {

using namespace std::string_view_literals;

// ---------------------------------------------------------------------------
// Built-in extension rows, sorted by extension. Keys are lower-case, so each
// row goes into both maps unchanged.

struct BuiltinRow {
  // Starts with its dot, as the keys of both maps do.
  std::string_view extension;
  // Goes into the maps without passing StoredMediaType(), so a text type here has to carry its own
  // charset.
  std::string_view media_type;
};

constexpr BuiltinRow kBuiltinRows[] = {
    {".ai", "application/postscript"},
    {".apk", "application/vnd.android.package-archive"},
    {".apng", "image/apng"},
    {".avif", "image/avif"},
    {".bin", "application/octet-stream"},
    {".bmp", "image/bmp"},
    {".com", "application/octet-stream"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".ehtml", "text/html; charset=utf-8"},
    {".eml", "message/rfc822"},
    {".eps", "application/postscript"},
    {".exe", "application/octet-stream"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".ics", "text/calendar; charset=utf-8"},
    {".jfif", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".m4a", "audio/mp4"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".opus", "audio/ogg"},
    {".pdf", "application/pdf"},
    {".pjp", "image/jpeg"},
    {".pjpeg", "image/jpeg"},
    {".png", "image/png"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".ps", "application/postscript"},
    {".rdf", "application/rdf+xml"},
    {".rtf", "application/rtf"},
    {".shtml", "text/html; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".text", "text/plain; charset=utf-8"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".txt", "text/plain; charset=utf-8"},
    {".vtt", "text/vtt; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "audio/webm"},
    {".webp", "image/webp"},
    {".xbl", "text/xml; charset=utf-8"},
    {".xbm", "image/x-xbitmap"},
    {".xht", "application/xhtml+xml"},
    {".xhtml", "application/xhtml+xml"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml; charset=utf-8"},
    {".xsl", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};
static_assert(std::size(kBuiltinRows) == 64);
// Nothing at run time relies on this order, since Initialise() copies the rows into hash maps; a
// misplaced row only fails the build.
static_assert(std::is_sorted(std::begin(kBuiltinRows), std::end(kBuiltinRows),
                             [](const BuiltinRow& a, const BuiltinRow& b) {
                               return a.extension < b.extension;
                             }));

// Tried in this order, and only the first that opens is read, so a file under /usr/local hides the
// one under /usr/share.
constexpr std::array<const char*, 2> kSystemGlobFiles = {
    "/usr/local/share/mime/globs2",
    "/usr/share/mime/globs2",
};
// Used only when neither globs2 file opens. All of these that open are read, and a later file
// replaces what an earlier one said about the same extension.
constexpr std::array<const char*, 4> kSystemTypeFiles = {
    "/etc/mime.types",
    "/etc/apache2/mime.types",
    "/etc/apache/mime.types",
    "/etc/httpd/conf/mime.types",
};

// ---------------------------------------------------------------------------
// Unicode simple lower-case mappings (UnicodeData.txt field 13, Unicode 14),
// as runs sorted by first code point. A run maps every `stride`-th code
// point from `first` to `last` to itself plus `delta`; stride 2 covers the
// alternating upper/lower pairs of the Latin, Greek and Cyrillic blocks.

struct LowerRun {
  char32_t first;
  // Inclusive; a run of one code point has last equal to first.
  char32_t last;
  // Signed, since some lower-case forms lie below their capital: U+0178 with -121 gives U+00FF.
  int32_t delta;
  // Must not be 0, as LowerCodePoint() divides by it. With stride 2, U+0100 becomes U+0101, while
  // U+0101 itself falls between two steps and stays.
  uint8_t stride;
};

constexpr LowerRun kLowerRuns[] = {
    {0x0041, 0x005A, 32, 1}, {0x00C0, 0x00D6, 32, 1}, {0x00D8, 0x00DE, 32, 1},
    {0x0100, 0x012E, 1, 2}, {0x0130, 0x0130, -199, 1}, {0x0132, 0x0136, 1, 2},
    {0x0139, 0x0147, 1, 2}, {0x014A, 0x0176, 1, 2}, {0x0178, 0x0178, -121, 1},
    {0x0179, 0x017D, 1, 2}, {0x0181, 0x0181, 210, 1}, {0x0182, 0x0184, 1, 2},
    {0x0186, 0x0186, 206, 1}, {0x0187, 0x0187, 1, 1}, {0x0189, 0x018A, 205, 1},
    {0x018B, 0x018B, 1, 1}, {0x018E, 0x018E, 79, 1}, {0x018F, 0x018F, 202, 1},
    {0x0190, 0x0190, 203, 1}, {0x0191, 0x0191, 1, 1}, {0x0193, 0x0193, 205, 1},
    {0x0194, 0x0194, 207, 1}, {0x0196, 0x0196, 211, 1}, {0x0197, 0x0197, 209, 1},
    {0x0198, 0x0198, 1, 1}, {0x019C, 0x019C, 211, 1}, {0x019D, 0x019D, 213, 1},
    {0x019F, 0x019F, 214, 1}, {0x01A0, 0x01A4, 1, 2}, {0x01A6, 0x01A6, 218, 1},
    {0x01A7, 0x01A7, 1, 1}, {0x01A9, 0x01A9, 218, 1}, {0x01AC, 0x01AC, 1, 1},
    {0x01AE, 0x01AE, 218, 1}, {0x01AF, 0x01AF, 1, 1}, {0x01B1, 0x01B2, 217, 1},
    {0x01B3, 0x01B5, 1, 2}, {0x01B7, 0x01B7, 219, 1}, {0x01B8, 0x01B8, 1, 1},
    {0x01BC, 0x01BC, 1, 1}, {0x01C4, 0x01C4, 2, 1}, {0x01C5, 0x01C5, 1, 1},
    {0x01C7, 0x01C7, 2, 1}, {0x01C8, 0x01C8, 1, 1}, {0x01CA, 0x01CA, 2, 1},
    {0x01CB, 0x01DB, 1, 2}, {0x01DE, 0x01EE, 1, 2}, {0x01F1, 0x01F1, 2, 1},
    {0x01F2, 0x01F4, 1, 2}, {0x01F6, 0x01F6, -97, 1}, {0x01F7, 0x01F7, -56, 1},
    {0x01F8, 0x021E, 1, 2}, {0x0220, 0x0220, -130, 1}, {0x0222, 0x0232, 1, 2},
    {0x023A, 0x023A, 10795, 1}, {0x023B, 0x023B, 1, 1}, {0x023D, 0x023D, -163, 1},
    {0x023E, 0x023E, 10792, 1}, {0x0241, 0x0241, 1, 1}, {0x0243, 0x0243, -195, 1},
    {0x0244, 0x0244, 69, 1}, {0x0245, 0x0245, 71, 1}, {0x0246, 0x024E, 1, 2},
    {0x0370, 0x0372, 1, 2}, {0x0376, 0x0376, 1, 1}, {0x037F, 0x037F, 116, 1},
    {0x0386, 0x0386, 38, 1}, {0x0388, 0x038A, 37, 1}, {0x038C, 0x038C, 64, 1},
    {0x038E, 0x038F, 63, 1}, {0x0391, 0x03A1, 32, 1}, {0x03A3, 0x03AB, 32, 1},
    {0x03CF, 0x03CF, 8, 1}, {0x03D8, 0x03EE, 1, 2}, {0x03F4, 0x03F4, -60, 1},
    {0x03F7, 0x03F7, 1, 1}, {0x03F9, 0x03F9, -7, 1}, {0x03FA, 0x03FA, 1, 1},
    {0x03FD, 0x03FF, -130, 1}, {0x0400, 0x040F, 80, 1}, {0x0410, 0x042F, 32, 1},
    {0x0460, 0x0480, 1, 2}, {0x048A, 0x04BE, 1, 2}, {0x04C0, 0x04C0, 15, 1},
    {0x04C1, 0x04CD, 1, 2}, {0x04D0, 0x052E, 1, 2}, {0x0531, 0x0556, 48, 1},
    {0x10A0, 0x10C5, 7264, 1}, {0x10C7, 0x10C7, 7264, 1}, {0x10CD, 0x10CD, 7264, 1},
    {0x13A0, 0x13EF, 38864, 1}, {0x13F0, 0x13F5, 8, 1}, {0x1C90, 0x1CBA, -3008, 1},
    {0x1CBD, 0x1CBF, -3008, 1}, {0x1E00, 0x1E94, 1, 2}, {0x1E9E, 0x1E9E, -7615, 1},
    {0x1EA0, 0x1EFE, 1, 2}, {0x1F08, 0x1F0F, -8, 1}, {0x1F18, 0x1F1D, -8, 1},
    {0x1F28, 0x1F2F, -8, 1}, {0x1F38, 0x1F3F, -8, 1}, {0x1F48, 0x1F4D, -8, 1},
    {0x1F59, 0x1F59, -8, 1}, {0x1F5B, 0x1F5B, -8, 1}, {0x1F5D, 0x1F5D, -8, 1},
    {0x1F5F, 0x1F5F, -8, 1}, {0x1F68, 0x1F6F, -8, 1}, {0x1F88, 0x1F8F, -8, 1},
    {0x1F98, 0x1F9F, -8, 1}, {0x1FA8, 0x1FAF, -8, 1}, {0x1FB8, 0x1FB9, -8, 1},
    {0x1FBA, 0x1FBB, -74, 1}, {0x1FBC, 0x1FBC, -9, 1}, {0x1FC8, 0x1FCB, -86, 1},
    {0x1FCC, 0x1FCC, -9, 1}, {0x1FD8, 0x1FD9, -8, 1}, {0x1FDA, 0x1FDB, -100, 1},
    {0x1FE8, 0x1FE9, -8, 1}, {0x1FEA, 0x1FEB, -112, 1}, {0x1FEC, 0x1FEC, -7, 1},
    {0x1FF8, 0x1FF9, -128, 1}, {0x1FFA, 0x1FFB, -126, 1}, {0x1FFC, 0x1FFC, -9, 1},
    {0x2126, 0x2126, -7517, 1}, {0x212A, 0x212A, -8383, 1}, {0x212B, 0x212B, -8262, 1},
    {0x2132, 0x2132, 28, 1}, {0x2160, 0x216F, 16, 1}, {0x2183, 0x2183, 1, 1},
    {0x24B6, 0x24CF, 26, 1}, {0x2C00, 0x2C2F, 48, 1}, {0x2C60, 0x2C60, 1, 1},
    {0x2C62, 0x2C62, -10743, 1}, {0x2C63, 0x2C63, -3814, 1}, {0x2C64, 0x2C64, -10727, 1},
    {0x2C67, 0x2C6B, 1, 2}, {0x2C6D, 0x2C6D, -10780, 1}, {0x2C6E, 0x2C6E, -10749, 1},
    {0x2C6F, 0x2C6F, -10783, 1}, {0x2C70, 0x2C70, -10782, 1}, {0x2C72, 0x2C72, 1, 1},
    {0x2C75, 0x2C75, 1, 1}, {0x2C7E, 0x2C7F, -10815, 1}, {0x2C80, 0x2CE2, 1, 2},
    {0x2CEB, 0x2CED, 1, 2}, {0x2CF2, 0x2CF2, 1, 1}, {0xA640, 0xA66C, 1, 2},
    {0xA680, 0xA69A, 1, 2}, {0xA722, 0xA72E, 1, 2}, {0xA732, 0xA76E, 1, 2},
    {0xA779, 0xA77B, 1, 2}, {0xA77D, 0xA77D, -35332, 1}, {0xA77E, 0xA786, 1, 2},
    {0xA78B, 0xA78B, 1, 1}, {0xA78D, 0xA78D, -42280, 1}, {0xA790, 0xA792, 1, 2},
    {0xA796, 0xA7A8, 1, 2}, {0xA7AA, 0xA7AA, -42308, 1}, {0xA7AB, 0xA7AB, -42319, 1},
    {0xA7AC, 0xA7AC, -42315, 1}, {0xA7AD, 0xA7AD, -42305, 1}, {0xA7AE, 0xA7AE, -42308, 1},
    {0xA7B0, 0xA7B0, -42258, 1}, {0xA7B1, 0xA7B1, -42282, 1}, {0xA7B2, 0xA7B2, -42261, 1},
    {0xA7B3, 0xA7B3, 928, 1}, {0xA7B4, 0xA7C2, 1, 2}, {0xA7C4, 0xA7C4, -48, 1},
    {0xA7C5, 0xA7C5, -42307, 1}, {0xA7C6, 0xA7C6, -35384, 1}, {0xA7C7, 0xA7C9, 1, 2},
    {0xA7D0, 0xA7D0, 1, 1}, {0xA7D6, 0xA7D8, 1, 2}, {0xA7F5, 0xA7F5, 1, 1},
    {0xFF21, 0xFF3A, 32, 1}, {0x10400, 0x10427, 40, 1}, {0x104B0, 0x104D3, 40, 1},
    {0x10570, 0x1057A, 39, 1}, {0x1057C, 0x1058A, 39, 1}, {0x1058C, 0x10592, 39, 1},
    {0x10594, 0x10595, 39, 1}, {0x10C80, 0x10CB2, 64, 1}, {0x118A0, 0x118BF, 32, 1},
    {0x16E40, 0x16E5F, 32, 1}, {0x1E900, 0x1E921, 34, 1},
};

// True when each run begins after the one before it ends. LowerCodePoint() examines a single run,
// so overlapping or misplaced runs would make it miss mappings.
constexpr bool RunsAreSorted() {
  for (std::size_t i = 1; i < std::size(kLowerRuns); ++i) {
    if (kLowerRuns[i - 1].last >= kLowerRuns[i].first) return false;
  }
  return true;
}
static_assert(RunsAreSorted());

// Finds the one run that could hold cp, then checks that cp really falls on it. Code points that
// no run maps, such as letters already in lower case, come back unchanged. U+0130 has a run of its
// own and gives 304 - 199 = 105, a plain "i".
char32_t LowerCodePoint(char32_t cp) {
  // The last run that starts at or before cp.
  const LowerRun* run = std::upper_bound(
      std::begin(kLowerRuns), std::end(kLowerRuns), cp,
      [](char32_t value, const LowerRun& r) { return value < r.first; });
  // No run starts at or before cp, as for digits and the dot; stepping back would leave the array.
  if (run == std::begin(kLowerRuns)) return cp;
  --run;
  // The nearest run may end before cp: "[" (U+005B) finds the A-Z run but lies past its last code
  // point.
  if (cp > run->last || (cp - run->first) % run->stride != 0) return cp;
  return static_cast<char32_t>(static_cast<int32_t>(cp) + run->delta);
}

// DecodeUtf8() reads one well-formed UTF-8 sequence (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF) at the start of s; returns
// its length, or 0 when s does not start with one.
std::size_t DecodeUtf8(std::string_view s, char32_t* cp) {
  // Goes through unsigned char because plain char may be signed, and the range tests below need
  // values from 0 to 255.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Needs a non-empty s; LowerCaseExtension() calls this only while bytes remain.
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  std::size_t length = 0;
  // The allowed range of the second byte. Four lead bytes narrow it below, which shuts out the
  // remaining overlong forms, surrogates and values above U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // 0x80 to 0xC1 cannot lead: they are continuation bytes or could only begin an overlong two-byte
  // form.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    // E0 followed by less than A0 would encode a value below U+0800, which fits in two bytes.
    if (b0 == 0xE0) low = 0xA0;
    // ED followed by A0 or more would be a surrogate, U+D800 to U+DFFF.
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    // F0 followed by less than 90 would stay below U+10000, which fits in three bytes.
    if (b0 == 0xF0) low = 0x90;
    // F4 followed by 90 or more would pass U+10FFFF.
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  // Keeps the payload bits of the lead byte: the mask is 0x1F for length 2, 0x0F for 3 and 0x07
  // for 4.
  char32_t value = b0 & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    // The second byte has already passed its own, possibly narrower, range test.
    if (i > 1 && (byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  *cp = value;
  return length;
}

// Does no checking of its own and relies on cp being a valid code point. The lead byte's prefix
// tells the length and each later byte carries six bits, so U+00E9 becomes C3 A9.
void AppendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Does not depend on the locale, and bytes from 0x80 up pass through whether char is signed or
// not.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// ---------------------------------------------------------------------------
// Media-type syntax.

// RFC 2045 5.1: token := 1*<any (US-ASCII) CHAR except SPACE, CTLs, or tspecials>
//   tspecials := "(" / ")" / "<" / ">" / "@" / "," / ";" / ":" / "\" / <">
//                / "/" / "[" / "]" / "?" / "="
bool IsTokenByte(unsigned char c) {
  // Rules out control characters, space, DEL and everything above ASCII, so the search below only
  // has to know the tspecials.
  if (c <= 0x20 || c >= 0x7F) return false;
  return "()<>@,;:\\\"/[]?="sv.find(static_cast<char>(c)) == std::string_view::npos;
}

bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// Advances *i past a run of token bytes; false when the run is empty.
bool ConsumeToken(std::string_view s, std::size_t* i) {
  const std::size_t start = *i;
  while (*i < s.size() && IsTokenByte(static_cast<unsigned char>(s[*i]))) ++*i;
  return *i > start;
}

void SkipSpaceOrTab(std::string_view s, std::size_t* i) {
  while (*i < s.size() && IsSpaceOrTab(s[*i])) ++*i;
}

// RFC 9110 5.6.4:
//   quoted-string = DQUOTE *( qdtext / quoted-pair ) DQUOTE
//   qdtext        = HTAB / SP / %x21 / %x23-5B / %x5D-7E / obs-text
//   quoted-pair   = "\" ( HTAB / SP / VCHAR / obs-text )
// s[*i] is the opening quote. Advances *i past the closing quote and sets
// *empty when nothing stood between the quotes; false when malformed.
bool ConsumeQuotedString(std::string_view s, std::size_t* i, bool* empty) {
  std::size_t pos = *i + 1;
  *empty = true;
  while (pos < s.size()) {
    const auto c = static_cast<unsigned char>(s[pos]);
    // An escaped quote is not seen here, because the branch below steps over the backslash and its
    // byte together.
    if (c == '"') {
      *i = pos + 1;
      return true;
    }
    if (c == '\\') {
      if (pos + 1 >= s.size()) return false;
      const auto quoted = static_cast<unsigned char>(s[pos + 1]);
      // Bytes from 0x80 up pass, here and in the unescaped case, as obs-text.
      if (quoted != '\t' && (quoted < 0x20 || quoted == 0x7F)) return false;
      pos += 2;
    } else {
      if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
      ++pos;
    }
    *empty = false;
  }
  // The text ended before a closing quote; *i has not moved.
  return false;
}

// One attribute=value pair. Both views point into the text given to StoredMediaType() and are
// valid only as long as that text is.
struct Parameter {
  std::string_view attribute;
  std::string_view value;  // as written, quotes included
  // Only a quoted value can be empty, since ConsumeToken() wants at least one byte.
  bool empty;              // the value holds no characters ("")
};

// The size test comes first so that std::equal() cannot read past the end of b.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

}  // namespace

// ---------------------------------------------------------------------------
// Line splitting and line rules.

void MimeLineSplitter::Feed(std::string_view chunk, const LineSink& sink) {
  // Each pass handles one line end. What is left over stays in partial_ and skipping_ between
  // calls, so a line may spread over many chunks.
  while (!chunk.empty()) {
    const std::size_t lf = chunk.find('\n');
    if (lf == std::string_view::npos) {
      // No line end yet: keep the bytes unless the line is already too long
      // to be even an unterminated last line.
      if (!skipping_) {
        // No "+ 1" here, unlike below: no line feed has been seen, and an unterminated last line
        // may use the full limit.
        if (partial_.size() + chunk.size() > kMaxMimeLine) {
          // The bytes are let go as soon as the limit is passed, so memory stays bounded however
          // long the line runs.
          partial_.clear();
          skipping_ = true;
        } else {
          partial_.append(chunk);
        }
      }
      return;
    }
    const std::string_view piece = chunk.substr(0, lf);
    // The "+ 1" counts the line feed: 65535 bytes before it are kept, 65536 are dropped.
    if (!skipping_ && partial_.size() + piece.size() + 1 <= kMaxMimeLine) {
      std::string_view line = piece;
      // A line wholly inside the chunk is passed on as a view without copying; only one begun in
      // an earlier chunk is joined in partial_.
      if (!partial_.empty()) {
        partial_.append(piece);
        line = partial_;
      }
      // Done after joining, as the CR may have been the last byte of the previous chunk.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // The view may point into partial_, which is cleared next, so the sink must copy whatever it
      // wants to keep.
      sink(line);
    }
    partial_.clear();
    // The line feed ends an over-long line too, and the next line starts afresh.
    skipping_ = false;
    chunk.remove_prefix(lf + 1);
  }
}

// Without this call an unterminated last line would be lost. A CR at its very end stays, since
// only one directly before a line feed is removed.
void MimeLineSplitter::Finish(const LineSink& sink) {
  if (!skipping_ && !partial_.empty()) sink(partial_);
  partial_.clear();
  skipping_ = false;
}

// globs2 line: weight ":" media-type ":" glob *( ":" field )
std::optional<GlobRow> ParseGlobLine(std::string_view line) {
  // Text after a third colon is ignored: "50:text/plain:*.txt:cs" gives "50", "text/plain" and
  // "*.txt".
  std::array<std::string_view, 3> fields;
  std::size_t count = 0;
  std::size_t start = 0;
  while (count < fields.size()) {
    const std::size_t colon = line.find(':', start);
    fields[count++] = line.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (count < 3) return std::nullopt;
  const std::string_view weight = fields[0];
  const std::string_view glob = fields[2];
  // The weight is not read as a number or compared; rows count in file order.
  if (weight.empty() || weight.front() == '#') return std::nullopt;
  if (glob.size() < 3 || !glob.starts_with("*.")) return std::nullopt;
  // Drops the star and keeps the dot, so "*.tar.gz" gives ".tar.gz".
  const std::string_view extension = glob.substr(1);
  // Lookups compare whole strings, so a pattern could not serve as a key.
  if (extension.find_first_of("?*[") != std::string_view::npos) return std::nullopt;
  return GlobRow{extension, fields[1]};
}

// mime.types line: media-type *( WS extension ), "#" starting a comment
// field.
std::optional<TypeLine> ParseTypeLine(std::string_view line) {
  constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
  std::vector<std::string_view> fields;
  std::size_t pos = line.find_first_not_of(kWhiteSpace);
  while (pos != std::string_view::npos) {
    const std::size_t end = line.find_first_of(kWhiteSpace, pos);
    fields.push_back(line.substr(pos, end == std::string_view::npos ? end : end - pos));
    // When end is npos this search gives npos as well, which ends the loop.
    pos = line.find_first_not_of(kWhiteSpace, end);
  }
  if (fields.size() < 2 || fields.front().starts_with('#')) return std::nullopt;
  TypeLine result{fields.front(), {}};
  // A comment right after the type leaves the list empty; that is still a result, but
  // AddTypeLine() then stores nothing.
  for (std::size_t i = 1; i < fields.size() && !fields[i].starts_with('#'); ++i) {
    result.extensions.push_back(fields[i]);
  }
  return result;
}

// Walks the text once from left to right, with i as the shared position of the helpers. Any byte
// that does not fit refuses the whole value, even for types that would otherwise be returned as
// written.
std::optional<std::string> StoredMediaType(std::string_view media_type) {
  const std::string_view s = media_type;
  std::size_t i = 0;
  SkipSpaceOrTab(s, &i);
  const std::size_t type_start = i;
  if (!ConsumeToken(s, &i)) return std::nullopt;
  // The subtype may be missing altogether, but a slash must have one after it.
  if (i < s.size() && s[i] == '/') {
    ++i;
    if (!ConsumeToken(s, &i)) return std::nullopt;
  }
  const std::string_view type = s.substr(type_start, i - type_start);
  SkipSpaceOrTab(s, &i);

  std::vector<Parameter> parameters;
  while (i < s.size()) {
    if (s[i] != ';') return std::nullopt;
    ++i;
    SkipSpaceOrTab(s, &i);
    if (i == s.size() || s[i] == ';') continue;  // empty list element
    const std::size_t attribute_start = i;
    if (!ConsumeToken(s, &i)) return std::nullopt;
    const std::string_view attribute = s.substr(attribute_start, i - attribute_start);
    // No blanks may stand around "=", so "charset = utf-8" is refused.
    if (i == s.size() || s[i] != '=') return std::nullopt;
    ++i;
    const std::size_t value_start = i;
    bool empty = false;
    if (i < s.size() && s[i] == '"') {
      if (!ConsumeQuotedString(s, &i, &empty)) return std::nullopt;
    } else if (!ConsumeToken(s, &i)) {
      return std::nullopt;
    }
    parameters.push_back({attribute, s.substr(value_start, i - value_start), empty});
    SkipSpaceOrTab(s, &i);
  }

  // Compared byte for byte with the input, so "TEXT/plain" does not match and is returned as
  // written.
  if (!media_type.starts_with("text/")) return std::string(media_type);
  const bool has_charset =
      std::any_of(parameters.begin(), parameters.end(), [](const Parameter& p) {
        return !p.empty && EqualsIgnoreAsciiCase(p.attribute, "charset");
      });
  if (has_charset) return std::string(media_type);

  // A text type without a usable charset is served as UTF-8; any empty
  // charset parameters give way to the one added at the end.
  std::string value;
  std::transform(type.begin(), type.end(), std::back_inserter(value), AsciiLower);
  for (const Parameter& p : parameters) {
    // Any charset still here is an empty one. For example, text/X-Log; charset=""; a=b becomes
    // text/x-log; a=b; charset=utf-8.
    if (EqualsIgnoreAsciiCase(p.attribute, "charset")) continue;
    value.append("; ").append(p.attribute).append("=").append(p.value);
  }
  value.append("; charset=utf-8");
  return value;
}

// Store() and Lookup() both build their lower-case key here, so the two sides fold alike. The
// result may differ in length from the input: the Kelvin sign U+212A takes three bytes and becomes
// a one-byte "k".
std::string LowerCaseExtension(std::string_view extension) {
  std::string lowered;
  lowered.reserve(extension.size());
  // For pure ASCII the loop further down would give the same bytes; this path just spares the
  // decoding.
  const bool ascii = std::all_of(extension.begin(), extension.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::transform(extension.begin(), extension.end(), std::back_inserter(lowered), AsciiLower);
    return lowered;
  }
  while (!extension.empty()) {
    char32_t cp = 0;
    const std::size_t length = DecodeUtf8(extension, &cp);
    if (length == 0) {
      lowered.push_back(extension.front());  // not UTF-8: kept as it is
      // Moving on by a single byte lets decoding pick up again at the next valid sequence.
      extension.remove_prefix(1);
      continue;
    }
    AppendUtf8(LowerCodePoint(cp), &lowered);
    extension.remove_prefix(length);
  }
  return lowered;
}

// ---------------------------------------------------------------------------
// The table.

ContentTypeTable::ContentTypeTable(Sources sources) : sources_(std::move(sources)) {}

// The static is built once, on first use, even when threads race for it. Building it only stores
// the paths; no file is opened yet.
ContentTypeTable& ContentTypeTable::System() {
  static ContentTypeTable table(Sources{
      {kSystemGlobFiles.begin(), kSystemGlobFiles.end()},
      {kSystemTypeFiles.begin(), kSystemTypeFiles.end()},
  });
  return table;
}

// The exact spelling goes first, so rows that differ only in case can give different types.
// Otherwise the lower-case form is tried, and ".HTML" finds the ".html" row.
std::string_view ContentTypeTable::Lookup(std::string_view extension) {
  // If Initialise() throws, the flag stays unset and the next call tries the fill again.
  std::call_once(once_, [this] { Initialise(); });
  if (auto it = exact_.find(extension); it != exact_.end()) return it->second;
  if (auto it = lower_.find(LowerCaseExtension(extension)); it != lower_.end()) return it->second;
  return {};
}

void ContentTypeTable::Initialise() {
  // Matters after a fill that threw half-way: the next attempt must not start with its rows.
  exact_.clear();
  lower_.clear();
  for (const BuiltinRow& row : kBuiltinRows) {
    exact_.emplace(row.extension, row.media_type);
    lower_.emplace(row.extension, row.media_type);
  }
  // One globs2 file, the first that opens, even when it holds no row;
  // only without one do the mime.types files count, each in turn.
  for (const std::string& path : sources_.glob_files) {
    // ReadFile() returns true for any file that opened, even if reading then failed, so the search
    // ends there too.
    if (ReadFile(path, FileKind::kGlob)) return;
  }
  for (const std::string& path : sources_.type_files) {
    static_cast<void>(ReadFile(path, FileKind::kType));  // a missing file is skipped
  }
}

bool ContentTypeTable::ReadFile(const std::string& path, FileKind kind) {
  int fd = -1;
  do {
    // An open interrupted by a signal is tried again rather than taken for a missing file.
    // O_CLOEXEC closes the descriptor in any program the process executes meanwhile.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;

  const MimeLineSplitter::LineSink sink = [this, kind](std::string_view line) {
    if (kind == FileKind::kGlob) {
      AddGlobLine(line);
    } else {
      AddTypeLine(line);
    }
  };
  MimeLineSplitter splitter;
  // Chunks are cut without regard to lines; the splitter joins a line that crosses the edge.
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // the lines read so far stand; the partial one is dropped
    if (n == 0) {
      // Only a real end of file lets an unterminated last line count.
      splitter.Finish(sink);
      break;
    }
    splitter.Feed({buffer.data(), static_cast<std::size_t>(n)}, sink);
  }
  ::close(fd);
  return true;
}

void ContentTypeTable::AddGlobLine(std::string_view line) {
  const std::optional<GlobRow> row = ParseGlobLine(line);
  if (!row) return;
  // The first row for an extension wins, and built-in rows were first.
  if (exact_.find(row->extension) != exact_.end()) return;
  Store(row->extension, row->media_type);
}

// Unlike glob rows, these replace what is already there, built-in rows included, so the last
// usable line naming an extension wins.
void ContentTypeTable::AddTypeLine(std::string_view line) {
  const std::optional<TypeLine> parsed = ParseTypeLine(line);
  if (!parsed) return;
  for (std::string_view extension : parsed->extensions) {
    // The file lists extensions without a dot, while the map keys have one.
    Store("." + std::string(extension), parsed->media_type);
  }
}

void ContentTypeTable::Store(std::string_view extension, std::string_view media_type) {
  std::optional<std::string> value = StoredMediaType(media_type);
  // A media type that does not parse changes nothing, so an earlier row for the extension stays.
  if (!value) return;
  // Copies the value, because the next statement moves it away; the order of the two matters.
  exact_.insert_or_assign(std::string(extension), *value);
  // Replaces the lower-case entry whichever spelling it came from: after rows for ".c" and then
  // ".C", lower_ holds the type of ".C", while exact_ keeps both.
  lower_.insert_or_assign(LowerCaseExtension(extension), std::move(*value));
}

std::string_view LookupContentType(std::string_view extension) {
  return ContentTypeTable::System().Lookup(extension);
}

}  // namespace fileserver
