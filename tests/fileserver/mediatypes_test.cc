/*
 * Checks how a file extension is turned into a Content-Type, from built-in rows and from system
 * files of two formats. Fixture files in a temporary directory stand in for the system ones, so
 * results do not depend on the machine. The tests follow the data: lines are split, media types
 * are validated and rewritten, rows are stored, and a lookup tries the exact extension before its
 * lower-case form. Glob files are tried first, and type files count only when no glob file opens.
 * The last test has several threads make the first lookup together.
 */
#include "fileserver/mediatypes.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fileserver {
namespace {

using namespace std::string_literals;

// A fresh directory for fixture files, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mediatypes_XXXXXX").string();
    // mkdtemp writes the final name into pattern itself, so on success pattern is the new path. An
    // empty path_ marks failure, which the tests check through ok() before they use the directory.
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  // The error_code overload reports failure without throwing, which matters in a destructor. With
  // no directory created there is nothing to remove.
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // Write() creates the file `name` holding `contents` and returns its path.
  std::string Write(const std::string& name, std::string_view contents) const {
    const std::string path = Path(name);
    // Binary mode keeps the CR and LF bytes as given. The stream is closed when this method
    // returns, so the file is complete before a table is pointed at it.
    std::ofstream out(path, std::ios::binary);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    return path;
  }
  // Creates nothing, which lets tests use it to name files that do not exist.
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

// The lower-casing test reuses this struct, with want holding the lower-cased extension instead of
// a media type.
struct LookupCase {
  std::string extension;
  std::string want;
};

// An empty want means that no row matches. The extension is printed on failure because one call
// covers many cases.
void ExpectLookups(ContentTypeTable& table, const std::vector<LookupCase>& cases) {
  for (const LookupCase& c : cases) {
    EXPECT_EQ(table.Lookup(c.extension), c.want) << "extension \"" << c.extension << "\"";
  }
}

// ---------------------------------------------------------------------------
// Built-in rows.

TEST(ContentTypeTableTest, BuiltinRowsWithoutSystemFiles) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // The first list names glob files, the second type files. Neither path exists, so what remains
  // are the built-in rows.
  ContentTypeTable table({{dir.Path("no-globs2")}, {dir.Path("no-mime.types")}});
  const std::vector<LookupCase> rows = {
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
  // Guards the list itself: a row lost while editing the table above would otherwise go unnoticed.
  ASSERT_EQ(rows.size(), 64u);
  ExpectLookups(table, rows);
  // Lookup expects the leading dot and no trailing text, so "jpg" and ".jpg " find nothing, while
  // ".JPG" matches once lower-cased.
  ExpectLookups(table, {
                           // Through the lower-case map.
                           {".JPG", "image/jpeg"},
                           {".HTML", "text/html; charset=utf-8"},
                           {".WebM", "audio/webm"},
                           // No row.
                           {".foo", ""},
                           {"", ""},
                           {".", ""},
                           {"jpg", ""},
                           {".jpg ", ""},
                       });
}

// ---------------------------------------------------------------------------
// Glob files.

TEST(ContentTypeTableTest, GlobFileRows) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // A row is weight:type:*.extension, and the first valid row for an extension stands whatever its
  // weight: ".foo" keeps the type of weight 50 although 80 follows. Built-in rows count as
  // earlier, so ".js" stays text/javascript. A row with a bad type is skipped without claiming its
  // extension, which is why the second "*.dup" line takes effect. Patterns with further wildcards,
  // an empty extension or no star are dropped, as are rows with an empty weight or too few fields.
  // Fields after the third are ignored.
  const std::string globs =
      "# comment line\n"
      "50:text/x-csrc:*.[ch]\n"
      "50:text/x-c:*.c?\n"
      "50:application/x-any:*.*\n"
      "50:application/x-compressed-tar:*.tar.gz\n"
      "50:application/x-first:*.foo\n"
      "80:application/x-second:*.foo\n"
      "50:application/javascript:*.js\n"
      "50:text/x-c++src:*.C\n"
      "50:text/x-c++src:*.cpp\n"
      "#50:application/x-hash-weight:*.hw\n"
      ":application/x-no-weight:*.nw\n"
      "50:application/x-short:*.\n"
      "50:application/x-no-star:.nostar\n"
      "50:application/x-two-fields\n"
      "50:application/x-extra:*.xtr:cs:more\n"
      "50:not a type:*.dup\n"
      "50:application/x-dup:*.dup\n"
      "50:text/X-Foo:*.xfoo\n"
      "50:text/plain; charset=latin1:*.lat\n"
      "50:application/x-crlf:*.crlf\r\n"
      "50:application/x-umlaut:*.\xC3\xA4" "bc\n"
      "50:application/x-last:*.last";  // no final line feed
  ContentTypeTable table({{dir.Write("globs2", globs)}, {}});
  // ".c" has no exact row, since "*.[ch]" is dropped, so it falls back to the lower-case map,
  // which the "*.C" row also filled. In the same way the capital umlaut in ".\xC3\x84BC" reaches
  // the row written in lower case. The "*.tar.gz" row leaves ".gz" on its built-in type.
  ExpectLookups(table, {
                           {".[ch]", ""},
                           {".c?", ""},
                           {".*", ""},
                           {".tar.gz", "application/x-compressed-tar"},
                           {".gz", "application/gzip"},
                           {".foo", "application/x-first"},
                           {".js", "text/javascript; charset=utf-8"},
                           {".C", "text/x-c++src; charset=utf-8"},
                           {".c", "text/x-c++src; charset=utf-8"},
                           {".CPP", "text/x-c++src; charset=utf-8"},
                           {".hw", ""},
                           {".nw", ""},
                           {".", ""},
                           {".nostar", ""},
                           {".xtr", "application/x-extra"},
                           {".dup", "application/x-dup"},
                           {".xfoo", "text/x-foo; charset=utf-8"},
                           {".lat", "text/plain; charset=latin1"},
                           {".crlf", "application/x-crlf"},
                           {".\xC3\xA4" "bc", "application/x-umlaut"},
                           {".\xC3\x84" "BC", "application/x-umlaut"},
                           {".last", "application/x-last"},
                       });
}

// Both spellings share the lower-case key ".c", where the first row stands. If the exact spelling
// were not tried first, ".C" would be answered with text/x-csrc.
TEST(ContentTypeTableTest, ExactCaseRowComesBeforeLowerCaseRow) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ContentTypeTable table({{dir.Write("globs2",
                                     "50:text/x-csrc:*.c\n"
                                     "50:text/x-c++src:*.C\n")},
                          {}});
  ExpectLookups(table, {
                           {".c", "text/x-csrc; charset=utf-8"},
                           {".C", "text/x-c++src; charset=utf-8"},
                       });
}

TEST(ContentTypeTableTest, FirstGlobFileThatOpensEndsTheSearch) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string second = dir.Write("second.globs2", "50:application/x-second:*.second\n");
  const std::string types = dir.Write("mime.types", "application/x-typed typed\n");
  {
    // The missing file is passed over, but the empty one opens and ends the search. Neither the
    // second glob file nor the type file is used, and the built-in rows remain.
    ContentTypeTable table(
        {{dir.Path("missing.globs2"), dir.Write("empty.globs2", ""), second}, {types}});
    ExpectLookups(table, {{".second", ""}, {".typed", ""}, {".png", "image/png"}});
  }
  {
    // Here the second glob file is reached, and having opened one still shuts out the type files.
    ContentTypeTable table({{dir.Path("missing.globs2"), second}, {types}});
    ExpectLookups(table, {{".second", "application/x-second"}, {".typed", ""}});
  }
  {
    // A path that opens but cannot be read (a directory) still ends the
    // search; the read error ends just that file.
    std::filesystem::create_directory(dir.Path("dir.globs2"));
    ContentTypeTable table({{dir.Path("dir.globs2"), second}, {types}});
    ExpectLookups(table, {{".second", ""}, {".typed", ""}, {".png", "image/png"}});
  }
}

// ---------------------------------------------------------------------------
// Type files.

TEST(ContentTypeTableTest, TypeFileRows) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // A line is a media type followed by extensions without dots, separated by spaces or tabs.
  // Unlike glob rows, these replace what is there: ".js" loses its built-in type, and the second
  // "png" line beats the first. A field starting with "#" ends the line, so neither "bar" nor
  // "bar2" gets a row. A type with no extensions adds nothing, and a type that does not parse
  // drops its whole line.
  const std::string types =
      "# comment line\n"
      "application/javascript js mjs\n"
      "text/x-foo foo # comment bar\n"
      "text/x-hashed foo2 #bar2\n"
      "single\n"
      "#text/x-hash hash\n"
      "text/x-csrc c\n"
      "  text/x-tabs\t\tt1  \t t2\r\n"
      "application/x-upper EXT\n"
      "bad/type/x qq\n"
      "text/plain;charset=latin1 lat\n"
      "text/html;level=1 lvl\n"
      "image/png png\n"
      "image/x-later png\n";
  ContentTypeTable table({{dir.Path("missing-globs2")}, {dir.Write("mime.types", types)}});
  // "EXT" is found in any case: exactly as ".EXT", and as ".ext" or ".Ext" through the lower-case
  // map. The ".lat" type keeps its missing space because a type with its own charset is stored as
  // written, whereas ".lvl" lacks one and is rewritten with "; " separators.
  ExpectLookups(table, {
                           {".js", "application/javascript"},
                           {".JS", "application/javascript"},
                           {".mjs", "application/javascript"},
                           {".foo", "text/x-foo; charset=utf-8"},
                           {".bar", ""},
                           {".comment", ""},
                           {".#", ""},
                           {".foo2", "text/x-hashed; charset=utf-8"},
                           {".bar2", ""},
                           {".single", ""},
                           {".hash", ""},
                           {".c", "text/x-csrc; charset=utf-8"},
                           {".t1", "text/x-tabs; charset=utf-8"},
                           {".t2", "text/x-tabs; charset=utf-8"},
                           {".EXT", "application/x-upper"},
                           {".ext", "application/x-upper"},
                           {".Ext", "application/x-upper"},
                           {".qq", ""},
                           {".lat", "text/plain;charset=latin1"},
                           {".lvl", "text/html; level=1; charset=utf-8"},
                           {".png", "image/x-later"},
                           {".css", "text/css; charset=utf-8"},
                       });
}

TEST(ContentTypeTableTest, LaterTypeFilesReplaceEarlierRows) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // Missing files are skipped wherever they stand, and reading goes on after a file that opens,
  // unlike with glob files. "shared" is in both files, so the later one decides it.
  ContentTypeTable table({{dir.Path("missing-a"), dir.Path("missing-b")},
                          {dir.Path("missing.types"),
                           dir.Write("one.types", "application/x-one one shared\n"),
                           dir.Path("missing-too.types"),
                           dir.Write("two.types", "application/x-two shared SHARED2\n")}});
  ExpectLookups(table, {
                           {".one", "application/x-one"},
                           {".shared", "application/x-two"},
                           {".shared2", "application/x-two"},
                       });
}

// Lines up to 65,536 bytes counting the line feed are read; a longer line
// is skipped and reading goes on with the next line.
TEST(ContentTypeTableTest, OverLongLineIsSkipped) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  auto line = [](std::string_view prefix, std::string_view name, std::size_t total) {
    // prefix + padding extensions + " " + name, then LF: `total` bytes.
    std::string text(prefix);
    // The 2 stands for the space before name and the final line feed. For "application/x-fits "
    // (19 bytes), "fits" (4) and a total of 65,536, that leaves 65,511 bytes of padding. As name
    // comes last, finding it shows that the line was read to its end.
    text.append(total - prefix.size() - name.size() - 2, 'x');
    text.append(" ").append(name).append("\n");
    return text;
  };
  // The first line is exactly at the limit and the second one byte over. The third shows that
  // reading picks up again after the skipped line.
  const std::string types = line("application/x-fits ", "fits", kMaxMimeLine) +
                            line("application/x-long ", "long", kMaxMimeLine + 1) +
                            "application/x-after after\n";
  ContentTypeTable table({{}, {dir.Write("mime.types", types)}});
  ExpectLookups(table, {
                           {".fits", "application/x-fits"},
                           {".long", ""},
                           {".after", "application/x-after"},
                       });
}

// ---------------------------------------------------------------------------
// Line splitting, at every chunking of the input.

TEST(MimeLineSplitterTest, SameLinesForEveryChunkSize) {
  const std::string longest(kMaxMimeLine - 1, 'a');  // + LF: at the limit
  const std::string too_long(kMaxMimeLine, 'b');      // + LF: one over
  const std::string last(kMaxMimeLine, 'c');          // no LF: at the limit
  // One CR before the line feed is removed and no more, so "two\r\r\n" yields "two\r". The limit
  // counts the line feed, so a last line without one may hold kMaxMimeLine bytes of text, one more
  // than a terminated line.
  const std::string input = "one\r\n\r\ntwo\r\r\n\nthree\n" + longest + "\n" + too_long +
                            "\nfour\n" + last;
  const std::vector<std::string> want = {"one", "", "two\r", "", "three", longest, "four", last};
  // Chunks of one byte cut each CR LF pair in two and build long lines from many pieces. The last
  // size feeds the whole input in a single call.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, input.size()}) {
    SCOPED_TRACE("chunk size " + std::to_string(chunk));
    MimeLineSplitter splitter;
    std::vector<std::string> got;
    // Copies the line, because a string_view does not own its bytes and the splitter may reuse
    // them.
    auto sink = [&got](std::string_view line) { got.emplace_back(line); };
    for (std::size_t i = 0; i < input.size(); i += chunk) {
      splitter.Feed(std::string_view(input).substr(i, chunk), sink);
    }
    // Hands over the last line, which has no line feed to end it; without this call it would be
    // missing from got.
    splitter.Finish(sink);
    // Stops here on a wrong count, since the loop below indexes got by the positions in want.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].size(), want[i].size()) << "line " << i;
      // Compares inside EXPECT_TRUE so that a mismatch does not print lines of 64 KiB; the index
      // and the sizes above are enough to find it.
      EXPECT_TRUE(got[i] == want[i]) << "line " << i;
    }
  }
}

// Without a line feed the limit is kMaxMimeLine bytes, so one more is too long. Finish() must then
// pass on nothing, not a shortened line.
TEST(MimeLineSplitterTest, OverLongLastLineIsDropped) {
  MimeLineSplitter splitter;
  std::vector<std::string> got;
  auto sink = [&got](std::string_view line) { got.emplace_back(line); };
  splitter.Feed("a\n" + std::string(kMaxMimeLine + 1, 'z'), sink);
  splitter.Finish(sink);
  EXPECT_EQ(got, std::vector<std::string>{"a"});
}

// ---------------------------------------------------------------------------
// Media-type values stored from system files.

struct StoredCase {
  std::string name;
  std::string media_type;
  bool parses;
  std::string want;  // when it parses
};

// GoogleTest finds this overload through the argument's namespace and prints the case name instead
// of a dump of the struct.
void PrintTo(const StoredCase& c, std::ostream* os) { *os << c.name; }

class StoredMediaTypeTest : public testing::TestWithParam<StoredCase> {};

TEST_P(StoredMediaTypeTest, Value) {
  const StoredCase& c = GetParam();
  const std::optional<std::string> got = StoredMediaType(c.media_type);
  // Covers the rejected cases completely, as they have no value to compare; want is left empty for
  // them.
  ASSERT_EQ(got.has_value(), c.parses);
  if (got) {
    EXPECT_EQ(*got, c.want);
  }
}

// A type that starts with "text/" and has no charset, or an empty one, is rewritten: type
// lower-cased, parameters joined by "; ", charset=utf-8 put last. So text/HTML;level=1 turns into
// text/html; level=1; charset=utf-8. Other types that parse come back byte for byte, including
// "Text/Plain" and " text/plain", because the prefix is compared exactly. Empty elements between
// semicolons are allowed, but a parameter needs a name, an equals sign without spaces around it,
// and a value that is a token or a closed quoted string.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoredMediaTypeTest,
    testing::ValuesIn(std::vector<StoredCase>{
        {"TextGetsCharset", "text/x-csrc", true, "text/x-csrc; charset=utf-8"},
        {"TextLowerCased", "text/X-Foo", true, "text/x-foo; charset=utf-8"},
        {"TextOwnCharsetKept", "text/plain; charset=ISO-8859-1", true,
         "text/plain; charset=ISO-8859-1"},
        {"CharsetNameAnyCase", "text/plain;CHARSET=latin1", true, "text/plain;CHARSET=latin1"},
        {"QuotedCharsetKept", "text/plain; charset=\"utf-16\"", true,
         "text/plain; charset=\"utf-16\""},
        {"EmptyCharsetReplaced", "text/Plain; charset=\"\"", true, "text/plain; charset=utf-8"},
        {"OtherParametersKept", "text/HTML;level=1; x=\"a b\"", true,
         "text/html; level=1; x=\"a b\"; charset=utf-8"},
        {"EmptyCharsetAmongParameters", "text/html; charset=\"\"; level=1", true,
         "text/html; level=1; charset=utf-8"},
        {"TextPrefixIsCaseSensitive", "Text/Plain", true, "Text/Plain"},
        {"NotTextKeptAsWritten", "application/X-Foo", true, "application/X-Foo"},
        {"TypeWithoutSubtype", "image", true, "image"},
        {"SpaceAroundType", " application/x-sp\t", true, " application/x-sp\t"},
        {"LeadingSpaceTextNotRewritten", " text/plain", true, " text/plain"},
        {"QuotedPair", "application/x; a=\"q\\\"d\"", true, "application/x; a=\"q\\\"d\""},
        {"EmptyParameterElements", "application/x;; a=b;", true, "application/x;; a=b;"},
        {"Empty", "", false, ""},
        {"OnlySpace", "  ", false, ""},
        {"EmptySubtype", "text/", false, ""},
        {"EmptyType", "/plain", false, ""},
        {"SpaceInSubtype", "text/pl ain", false, ""},
        {"ThreeParts", "a/b/c", false, ""},
        {"Tspecial", "app(x)/y", false, ""},
        {"NonAscii", "text/pl\xC3\xA4n", false, ""},
        {"ControlByte", "text/pl\x01n", false, ""},
        {"ParameterWithoutValue", "text/plain; charset", false, ""},
        {"ParameterEmptyValue", "text/plain; charset=", false, ""},
        {"ParameterEmptyName", "text/plain; =x", false, ""},
        {"SpaceAroundEquals", "text/plain; charset = x", false, ""},
        {"ValueWithSpace", "text/plain; x=a b", false, ""},
        {"ValueTspecial", "text/plain; x=@", false, ""},
        {"UnterminatedQuote", "text/plain; x=\"abc", false, ""},
        {"QuoteEndsInBackslash", "text/plain; x=\"abc\\", false, ""},
        {"JunkAfterType", "text/plain x", false, ""},
    }),
    [](const testing::TestParamInfo<StoredCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Extension lower-casing.

TEST(LowerCaseExtensionTest, AsciiAndUnicode) {
  // Mapping goes by code point, so the length in bytes can change: U+023A grows from two bytes to
  // three, and the Kelvin sign shrinks from three to one. Malformed bytes are copied and decoding
  // resumes right after them. In ".\xC3" "A" the lead byte has no continuation, so C3 stays and
  // "A" still becomes "a". Overlong forms, surrogates and values above U+10FFFF count as malformed
  // too. Literals are split where a following letter would be read as part of the hex escape.
  const std::vector<LookupCase> cases = {
      {".HTML", ".html"},
      {".Tar.GZ", ".tar.gz"},
      {"", ""},
      {".\xC3\x84" "BC", ".\xC3\xA4" "bc"},                    // Ä, Latin-1 Supplement
      {".\xC3\x9F", ".\xC3\x9F"},                              // ß has no simple lower case
      {".\xC4\x80\xC5\xB8", ".\xC4\x81\xC3\xBF"},              // Ā, Ÿ: Latin Extended-A
      {".\xC7\x84\xC7\x85", ".\xC7\x86\xC7\x86"},              // Ǆ, ǅ: Latin Extended-B
      {".\xC8\xBA", ".\xE2\xB1\xA5"},                          // Ⱥ grows to three bytes
      {".\xC4\xB0", ".i"},                                     // İ
      {".\xE2\x84\xAA", ".k"},                                 // Kelvin sign
      {".\xCE\xA3\xCE\x91\xCE\xA3", ".\xCF\x83\xCE\xB1\xCF\x83"},  // ΣΑΣ, no final sigma
      {".\xD0\x9F\xD0\x81", ".\xD0\xBF\xD1\x91"},              // ПЁ, Cyrillic
      {".\xD4\xB1", ".\xD5\xA1"},                              // Ա, Armenian
      {".\xE1\x82\xA0", ".\xE2\xB4\x80"},                      // Ⴀ, Georgian
      {".\xEF\xBC\xA1", ".\xEF\xBD\x81"},                      // fullwidth A
      {".\xF0\x90\x90\x80", ".\xF0\x90\x90\xA8"},              // Deseret, four bytes
      {".\xC3\xA4\xCF\x83", ".\xC3\xA4\xCF\x83"},              // already lower case
      // Bytes that are not UTF-8 stay; the letters around them still change.
      {".A\xFF" "B", ".a\xFF" "b"},
      {".\xC3", ".\xC3"},                                      // truncated
      {".\xC3" "A", ".\xC3" "a"},                              // lead byte, no continuation
      {".\xE2\x84" "A", ".\xE2\x84" "a"},                      // three-byte form cut short
      {".\xC0\x81", ".\xC0\x81"},                              // overlong 'A'
      {".\xE0\x81\x81", ".\xE0\x81\x81"},                      // overlong three-byte
      {".\xED\xA0\x80", ".\xED\xA0\x80"},                      // surrogate
      {".\xF4\x90\x80\x80", ".\xF4\x90\x80\x80"},              // above U+10FFFF
      {".\x80\xC3\x84", ".\x80\xC3\xA4"},                      // stray continuation byte
  };
  for (const LookupCase& c : cases) {
    EXPECT_EQ(LowerCaseExtension(c.extension), c.want) << "extension \"" << c.extension << "\"";
  }
}

// ---------------------------------------------------------------------------
// Concurrency: every first caller waits for the whole table.

TEST(ContentTypeTableTest, ConcurrentFirstLookupsSeeCompleteTable) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string globs;
  // Many rows make loading slow enough for the threads to overlap. The ".final" row comes last, so
  // a thread that saw a half-filled table would probably miss it.
  for (int i = 0; i < 20000; ++i) {
    globs += "50:application/x-row" + std::to_string(i) + ":*.row" + std::to_string(i) + "\n";
  }
  globs += "50:application/x-final:*.final\n";
  ContentTypeTable table({{dir.Write("globs2", globs)}, {}});

  constexpr int kThreads = 8;
  // Holds the threads until the eighth arrives, so that their first lookups start as close
  // together as possible.
  std::latch start(kThreads);
  // Sized before the threads start, so the vector does not reallocate and each thread writes its
  // own element without a lock.
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; a reference could
    // pick up another thread's index.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // Three lookups cover the last row of the file, the lower-case map (".ROW19999" finds
      // ".row19999") and the built-in rows.
      seen[t] = std::string(table.Lookup(".final")) + "|" +
                std::string(table.Lookup(".ROW19999")) + "|" + std::string(table.Lookup(".png"));
    });
  }
  // Joining makes the threads' writes to seen visible here, so the checks must come after it.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[t], "application/x-final|application/x-row19999|image/png") << "thread " << t;
  }
}

}  // namespace
}  // namespace fileserver
