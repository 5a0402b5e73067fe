/*
 * Guesses a body's media type by comparing its start with a constant table of signatures.
 * SniffContentType() cuts the data to its window, prepares a second view without leading white
 * space, and walks the table in order; each entry's kind selects the matcher and the first match
 * ends the search. The table and its masks are checked at compile time, so a bad entry fails the
 * build. No state is kept between calls, and the views returned refer to literals, so they outlive
 * the data passed in.
 */
#include "http/sniff.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace http {
namespace {

using namespace std::string_view_literals;

constexpr std::size_t kSniffWindow = 512;
constexpr std::string_view kOctetStream = "application/octet-stream";

enum class SignatureKind { kHtmlTag, kMasked, kExact, kMp4, kText };

// Pattern and mask are views and own nothing, so what they refer to must have static lifetime. The
// mask is used by kMasked alone. For kExact and kMp4 the white space flag has no effect, because
// the switch in SniffContentType() hands them the untrimmed data.
struct Signature {
  SignatureKind kind;
  std::string_view pattern;
  std::string_view mask;
  bool skips_white_space;
  std::string_view media_type;
};

// Tags must be given in upper case: MatchesHtmlTag() folds the data, not the tag, so a lower-case
// letter here would match lower-case input only.
constexpr Signature HtmlTag(std::string_view tag) {
  return {SignatureKind::kHtmlTag, tag, {}, true, "text/html; charset=utf-8"};
}
constexpr Signature Masked(std::string_view pattern, std::string_view mask, bool skips,
                           std::string_view media_type) {
  return {SignatureKind::kMasked, pattern, mask, skips, media_type};
}
constexpr Signature Exact(std::string_view pattern, std::string_view media_type) {
  return {SignatureKind::kExact, pattern, {}, false, media_type};
}

// Embedded OpenType (EOT): "LP" at offset 34.
constexpr std::array<char, 36> kEotPattern = [] {
  std::array<char, 36> bytes{};
  bytes[34] = 'L';
  bytes[35] = 'P';
  return bytes;
}();
// Zero mask bytes accept any data, so the first 34 bytes are ignored and only the two letters are
// compared. The data must still be at least 36 bytes long.
constexpr std::array<char, 36> kEotMask = [] {
  std::array<char, 36> bytes{};
  bytes[34] = static_cast<char>(0xFF);
  bytes[35] = static_cast<char>(0xFF);
  return bytes;
}();

// Order matters because the first match wins. The text entry must stay last: the bytes of "%PDF-"
// are all printable, so placed earlier it would claim a PDF whose window holds no binary byte.
// Patterns containing a zero byte need the sv suffix, since conversion from a plain literal stops
// at the first zero. Literals such as "\x00" "AIFF" are split because A is a hex digit and would
// otherwise be read as part of the escape.
constexpr Signature kSignatures[] = {
    HtmlTag("<!DOCTYPE HTML"),
    HtmlTag("<HTML"),
    HtmlTag("<HEAD"),
    HtmlTag("<SCRIPT"),
    HtmlTag("<IFRAME"),
    HtmlTag("<H1"),
    HtmlTag("<DIV"),
    HtmlTag("<FONT"),
    HtmlTag("<TABLE"),
    HtmlTag("<A"),
    HtmlTag("<STYLE"),
    HtmlTag("<TITLE"),
    HtmlTag("<B"),
    HtmlTag("<BODY"),
    HtmlTag("<BR"),
    HtmlTag("<P"),
    HtmlTag("<!--"),
    Masked("<?xml", "\xFF\xFF\xFF\xFF\xFF", true, "text/xml; charset=utf-8"),
    Exact("%PDF-", "application/pdf"),
    Exact("%!PS-Adobe-", "application/postscript"),
    Masked("\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"),
    Masked("\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"),
    Masked("\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"),
    Exact("\x00\x00\x01\x00"sv, "image/x-icon"),
    Exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    Exact("BM", "image/bmp"),
    Exact("GIF87a", "image/gif"),
    Exact("GIF89a", "image/gif"),
    Masked("RIFF\x00\x00\x00\x00WEBPVP"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"),
    Exact("\x89PNG\x0D\x0A\x1A\x0A", "image/png"),
    Exact("\xFF\xD8\xFF", "image/jpeg"),
    Masked("FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           false, "audio/aiff"),
    Masked("ID3", "\xFF\xFF\xFF", false, "audio/mpeg"),
    Masked("OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/ogg"),
    Masked("MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "audio/midi"),
    Masked("RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           false, "video/avi"),
    Masked("RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           false, "audio/wave"),
    {SignatureKind::kMp4, {}, {}, false, "video/mp4"},
    Exact("\x1A\x45\xDF\xA3", "video/webm"),
    Masked({kEotPattern.data(), kEotPattern.size()}, {kEotMask.data(), kEotMask.size()}, false,
           "application/vnd.ms-fontobject"),
    Exact("\x00\x01\x00\x00"sv, "font/ttf"),
    Exact("OTTO", "font/otf"),
    Exact("ttcf", "font/collection"),
    Exact("wOFF", "font/woff"),
    Exact("wOF2", "font/woff2"),
    Exact("\x1F\x8B\x08", "application/x-gzip"),
    Exact("PK\x03\x04", "application/zip"),
    Exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    Exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
    Exact("\x00" "asm"sv, "application/wasm"),
    {SignatureKind::kText, {}, {}, true, "text/plain; charset=utf-8"},
};
static_assert(std::size(kSignatures) == 51);

// Equal lengths let MatchesMasked() index the mask by pattern position. A pattern bit outside its
// mask could never match, because the data's bit is cleared before the comparison: pattern 0x01
// under mask 0x00 would always fail.
constexpr bool MasksFitPatterns() {
  for (const Signature& s : kSignatures) {
    if (s.kind != SignatureKind::kMasked) continue;
    if (s.mask.size() != s.pattern.size()) return false;
    for (std::size_t i = 0; i < s.pattern.size(); ++i) {
      if ((s.pattern[i] & s.mask[i]) != s.pattern[i]) return false;
    }
  }
  return true;
}
static_assert(MasksFitPatterns());

constexpr bool IsSniffWhiteSpace(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are left out, so they count as
// text. So do all bytes from 0x80 up, which lets UTF-8 and other 8-bit encodings pass.
constexpr bool IsBinaryDataByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// Plain char may be signed, in which case 0xFF would read as -1 and spoil the comparisons and the
// shifts in MatchesMp4().
unsigned char Byte(std::string_view data, std::size_t i) {
  return static_cast<unsigned char>(data[i]);
}

// The tag's letters match either case; the byte after it must end the tag
// name with a space or ">".
bool MatchesHtmlTag(std::string_view data, std::string_view tag) {
  // One byte beyond the tag is required for the terminator, so "<B" at the very end of the data
  // does not match.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    const auto t = static_cast<unsigned char>(tag[i]);
    unsigned char d = Byte(data, i);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only where the tag has a
    // letter, so "<", "!" and digits must match exactly.
    if (t >= 'A' && t <= 'Z') d &= 0xDF;
    if (d != t) return false;
  }
  // The terminator keeps short tags from claiming longer ones: for "<BR>" the entry "<B" sees 'R'
  // here and fails, and the later "<BR" entry matches.
  const unsigned char next = Byte(data, tag.size());
  return next == ' ' || next == '>';
}

bool MatchesMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((Byte(data, i) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

// ISO base media file: a leading "ftyp" box whose brands (major brand at
// offset 8, compatible brands from offset 16; offset 12 is the minor
// version) name "mp4".
bool MatchesMp4(std::string_view data) {
  // Twelve bytes hold the box size, the box type and the major brand, so the fixed reads below
  // stay in range.
  if (data.size() < 12) return false;
  // The size is big-endian: 00 00 00 18 gives 24, and the loop then looks at offsets 8, 16 and 20.
  const uint32_t box_size = (uint32_t{Byte(data, 0)} << 24) | (uint32_t{Byte(data, 1)} << 16) |
                            (uint32_t{Byte(data, 2)} << 8) | uint32_t{Byte(data, 3)};
  // The whole box must lie inside the sniff window, so one larger than 512 bytes is not
  // recognised. A multiple of 4 keeps each brand read within the box.
  if (box_size == 0 || box_size % 4 != 0 || data.size() < box_size) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (uint32_t offset = 8; offset < box_size; offset += 4) {
    if (offset == 12) continue;
    // Three of the brand's four bytes are compared, so "mp41" and "mp42" both match.
    if (data.substr(offset, 3) == "mp4") return true;
  }
  return false;
}

// True for empty input, so an empty or all-white body is reported as plain text.
bool MatchesText(std::string_view data) {
  return std::none_of(data.begin(), data.end(),
                      [](char c) { return IsBinaryDataByte(static_cast<unsigned char>(c)); });
}

}  // namespace

std::string_view SniffContentType(std::string_view data) {
  data = data.substr(0, kSniffWindow);
  std::size_t first_non_white = 0;
  while (first_non_white < data.size() && IsSniffWhiteSpace(Byte(data, first_non_white))) {
    ++first_non_white;
  }
  // The index is at most data.size(), for which substr() gives an empty view instead of throwing.
  const std::string_view trimmed = data.substr(first_non_white);

  for (const Signature& signature : kSignatures) {
    bool matches = false;
    switch (signature.kind) {
      case SignatureKind::kHtmlTag:
        matches = MatchesHtmlTag(trimmed, signature.pattern);
        break;
      case SignatureKind::kMasked:
        matches = MatchesMasked(signature.skips_white_space ? trimmed : data, signature.pattern,
                                signature.mask);
        break;
      case SignatureKind::kExact:
        matches = data.starts_with(signature.pattern);
        break;
      case SignatureKind::kMp4:
        matches = MatchesMp4(data);
        break;
      case SignatureKind::kText:
        matches = MatchesText(trimmed);
        break;
    }
    if (matches) return signature.media_type;
  }
  // Reached when no signature fits and the trimmed window holds at least one binary byte, as the
  // text entry would have matched otherwise.
  return kOctetStream;
}

}  // namespace http
