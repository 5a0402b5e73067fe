/*
 * Checks that SniffContentType picks the expected media type from the leading bytes of some data.
 * A table of named samples feeds one parameterised check; FtypBox builds the MP4 samples, whose
 * stated box size and real length may disagree. A separate loop runs the HTML tags through upper
 * and lower case and through different ending bytes. The rows also fix what happens at the edge of
 * the 512 bytes that are looked at, and which rule wins when two could match.
 */
#include "http/sniff.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace http {
namespace {

using namespace std::string_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

struct SniffCase {
  std::string name;
  // A std::string and not a C string, since many samples contain zero bytes.
  std::string data;
  std::string_view want;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SniffCase. A failure then shows the row's name instead of a dump of its bytes.
void PrintTo(const SniffCase& c, std::ostream* os) { *os << c.name; }

class SniffTest : public testing::TestWithParam<SniffCase> {};

TEST_P(SniffTest, MediaType) {
  EXPECT_EQ(SniffContentType(GetParam().data), GetParam().want);
}

// An "ftyp" box of `size` bytes (size field as given) with the major brand
// `major` and the rest filled with `fill`, `length` bytes long in total.
std::string FtypBox(uint32_t size, std::string_view major, std::string_view fill,
                    std::size_t length) {
  // The size goes in big-endian, 24 becoming 00 00 00 18, and is not tied to length, so a box can
  // claim more or less than the data holds. Size, "ftyp" and a four-byte major take the first 12
  // bytes; the first fill is then the minor version, and later ones are compatible brands from
  // offset 16 on.
  std::string box = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                     static_cast<char>(size >> 8), static_cast<char>(size)};
  box += "ftyp";
  box += major;
  while (box.size() < length) box += fill;
  // Cuts a last fill that ran past length. An empty fill works only when the bytes before it
  // already reach length, as in Mp4TooShort; otherwise the loop above would not end.
  box.resize(length);
  return box;
}

// Samples with zero bytes need the s suffix, which keeps the whole literal; a plain one would end
// at its first zero. Some literals are split, as before "AIFFCOMM", because the A would otherwise
// be read as another hex digit. The 512-byte window shows in the pairs: a zero byte after 511
// letters makes the data binary, after 512 it goes unseen. Row names become part of the test
// names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, SniffTest,
    testing::ValuesIn(std::vector<SniffCase>{
        {"Empty", "", kText},
        {"OnlyWhiteSpace", " \t\r\n\x0C", kText},
        // HTML tags.
        {"Doctype", "<!DOCTYPE HTML>", kHtml},
        {"DoctypeLowerCase", "<!doctype html>\n<p>", kHtml},
        {"WhiteSpaceThenTag", "\t\n\x0C\r <html>", kHtml},
        {"MixedCaseTagThenSpace", "<HtMl lang=en>", kHtml},
        {"TagAlone", "<html", kText},
        {"TagThenLetter", "<htmlx>", kText},
        {"TagThenLineFeed", "<html\n>", kText},
        {"TagThenTab", "<html\t>", kText},
        {"ShortTagPrefixOfLonger", "<bx>", kText},
        {"Comment", "<!-- note -->", kHtml},
        {"CommentWithoutTerminator", "<!--x-->", kText},
        {"HeadingDigitExact", "<h1>", kHtml},
        {"VerticalTabIsNotWhiteSpace", "\x0B<html>", kBinary},
        {"TagBeyondWindow", std::string(512, ' ') + "<html>", kText},
        // XML.
        {"Xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"XmlAfterSpace", " <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"XmlUpperCase", "<?XML version=\"1.0\"?>", kText},
        // Exact signatures do not skip white space.
        {"Pdf", "%PDF-1.7\n", "application/pdf"},
        {"PdfAfterSpace", " %PDF-1.7\n", kText},
        {"PostScript", "%!PS-Adobe-3.0\n", "application/postscript"},
        // Byte-order marks need four bytes.
        {"Utf16BigEndian", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
        {"Utf16LittleEndian", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
        {"Utf8Bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
        {"Utf8BomBeforeTag", "\xEF\xBB\xBF<html>", kText},
        {"FeFfAlone", "\xFE\xFF", kText},
        {"Utf16BomAfterSpace", " \xFE\xFF\x00h"s, kBinary},
        // Images.
        {"Icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
        {"Cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
        {"Bmp", "BM", "image/bmp"},
        {"BmpTextLike", "BMW owners", "image/bmp"},
        {"Gif87", "GIF87a", "image/gif"},
        {"Gif89", "GIF89a\x01\x00"s, "image/gif"},
        {"Webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
        {"RiffUnknownForm", "RIFF\x24\x00\x00\x00WEBQVP8 "s, kBinary},
        {"Png", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
        {"Jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
        // Audio and video.
        {"Aiff", "FORM\x00\x00\x10\x00" "AIFFCOMM"s, "audio/aiff"},
        {"Id3", "ID3\x03\x00"s, "audio/mpeg"},
        {"Ogg", "OggS\x00\x02"s, "application/ogg"},
        {"OggWithoutZero", "OggS\x01", kBinary},
        {"Midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
        {"Avi", "RIFF\x24\x00\x00\x00" "AVI LIST"s, "video/avi"},
        {"Wave", "RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
        {"Webm", "\x1A\x45\xDF\xA3\x01", "video/webm"},
        // MP4 box rules.
        {"Mp4MajorBrand", FtypBox(24, "mp42", "isom", 24), "video/mp4"},
        {"Mp4CompatibleBrand", FtypBox(24, "isom", "mp41", 24), "video/mp4"},
        {"Mp4BrandOnlyInMinorVersion", FtypBox(16, "isom", "mp4v", 16), kBinary},
        {"Mp4BoxShorterThanData", FtypBox(16, "isom", "mp41", 40), kBinary},
        {"Mp4BoxLongerThanData", FtypBox(28, "mp42", "isom", 24), kBinary},
        {"Mp4BoxSizeNotMultipleOfFour", FtypBox(22, "mp42", "isom", 24), kBinary},
        {"Mp4BoxSizeZero", FtypBox(0, "mp42", "isom", 24), kBinary},
        {"Mp4BoxBeyondWindow", FtypBox(516, "mp42", "mp41", 600), kBinary},
        {"Mp4BoxNearWindowEnd", FtypBox(508, "isom", "mp41", 600), "video/mp4"},
        // A box size of 512 reads as 00 00 02 00, which the icon row takes first.
        {"Mp4BoxSizeLooksLikeIcon", FtypBox(512, "isom", "mp41", 600), "image/x-icon"},
        {"Mp4TooShort", FtypBox(8, "", "", 8), kBinary},
        // Fonts.
        {"EmbeddedOpenType", std::string(34, '\x00') + "LP", "application/vnd.ms-fontobject"},
        {"EmbeddedOpenTypeShort", std::string(33, '\x00') + "LP", kBinary},
        {"TrueType", "\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
        {"OpenType", "OTTO", "font/otf"},
        {"Collection", "ttcf", "font/collection"},
        {"Woff", "wOFF", "font/woff"},
        {"Woff2", "wOF2", "font/woff2"},
        // Archives and code.
        {"Gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
        {"Zip", "PK\x03\x04\x14\x00"s, "application/zip"},
        {"Rar", "Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
        {"Rar5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
        {"Wasm", "\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
        // Text and binary data bytes.
        {"ZeroFirstByte", "\x00hello"s, kBinary},
        {"TextThenZeroInWindow", std::string(511, 'a') + '\x00', kBinary},
        {"TextThenZeroOutsideWindow", std::string(512, 'a') + '\x00', kText},
        {"EscapeAndDelete", "\x1B[31mred\x7F", kText},
        {"InvalidUtf8", "caf\xE9 \xC3", kText},
        {"VerticalTab", "a\x0Bz", kBinary},
        {"ByteOneA", "a\x1Az", kBinary},
        {"ByteOneC", "a\x1Cz", kBinary},
        {"ByteOneF", "a\x1Fz", kBinary},
        {"FormFeedAndCarriageReturn", "a\x0C\x0Dz", kText},
    }),
    [](const testing::TestParamInfo<SniffCase>& info) { return info.param.name; });

// A tag counts when a space or a closing angle bracket follows it, in either case and after
// leading white space; a tab in that place leaves the data plain text. The list omits the opening
// bracket, which the loop adds.
TEST(SniffTest, EveryHtmlTagEitherCase) {
  const std::string_view tags[] = {"!DOCTYPE HTML", "HTML", "HEAD", "SCRIPT", "IFRAME", "H1",
                                   "DIV", "FONT", "TABLE", "A", "STYLE", "TITLE",
                                   "B", "BODY", "BR", "P", "!--"};
  for (std::string_view tag : tags) {
    std::string lower(tag);
    // The cast to unsigned char keeps the argument in the range std::tolower accepts. Digits and
    // punctuation pass through unchanged, so the comment opener stays as it is.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(SniffContentType("<" + std::string(tag) + ">"), kHtml) << tag;
    EXPECT_EQ(SniffContentType("\n <" + lower + " x"), kHtml) << tag;
    EXPECT_EQ(SniffContentType("<" + lower + "\t"), kText) << tag;
  }
}

}  // namespace
}  // namespace http
