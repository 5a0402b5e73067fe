#include "fileserver/listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/fileserver/file_service_harness.h"

namespace fileserver {
namespace {

using platform::DirectoryEntry;

constexpr std::string_view kHead =
    "<!doctype html>\n"
    "<meta name=\"viewport\" content=\"width=device-width\">\n"
    "<pre>\n";

// The entries go in unsorted and come out in name order. The directory gets its slash in both the
// target and the text, while "<" becomes %3C in the one and &lt; in the other.
TEST(ListingPageBytes, ExamplePageByteForByte) {
  std::string page = ListingPageBytes({{"x<y.html", false}, {"sub", true}, {"a b.txt", false}});
  EXPECT_EQ(page,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\"a%20b.txt\">a b.txt</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "<a href=\"x%3Cy.html\">x&lt;y.html</a>\n"
            "</pre>\n");
}

TEST(ListingPageBytes, EmptyDirectory) {
  EXPECT_EQ(ListingPageBytes({}), std::string(kHead) + "</pre>\n");
}

// One name and its two encodings: target is percent-encoded for the href, text is escaped for
// HTML.
struct LinkCase {
  std::string description;
  std::string name;
  bool is_directory;
  std::string target;
  std::string text;
};

class ListingLineTest : public testing::TestWithParam<LinkCase> {};

TEST_P(ListingLineTest, TargetAndText) {
  const LinkCase& c = GetParam();
  std::string line;
  AppendListingLine(&line, {c.name, c.is_directory});
  EXPECT_EQ(line, "<a href=\"" + c.target + "\">" + c.text + "</a>\n");
}

// A colon in the first segment would read as a URL scheme, so "a:b" is linked as "./a:b". A lone
// "*" stays bare as a file but turns into "%2A/" as a directory and "a%2A" inside a name. An
// ampersand stays raw in the target and becomes &amp; in the text. The description doubles as the
// test name, so it must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ListingLineTest,
    testing::ValuesIn(std::vector<LinkCase>{
        {"ColonFile", "a:b", false, "./a:b", "a:b"},
        {"ColonDirectory", "c:d", true, "./c:d/", "c:d/"},
        {"StarFile", "*", false, "*", "*"},
        {"StarDirectory", "*", true, "%2A/", "*/"},
        {"StarInName", "a*", false, "a%2A", "a*"},
        {"QuestionMark", "q?.txt", false, "q%3F.txt", "q?.txt"},
        {"Percent", "50%", false, "50%25", "50%"},
        {"AmpersandAndApostrophe", "Tom & Jerry's", false, "Tom%20&%20Jerry%27s",
         "Tom &amp; Jerry&#39;s"},
        {"DoubleQuoteAndGreater", "say \"hi\">", false, "say%20%22hi%22%3E",
         "say &#34;hi&#34;&gt;"},
        {"Utf8", "caf\xC3\xA9", false, "caf%C3%A9", "caf\xC3\xA9"},
        {"InvalidUtf8CopiedInText", "\xFF", false, "%FF", "\xFF"},
        {"ControlBytes", std::string("\x01\x1F\x7F", 3), false, "%01%1F%7F",
         std::string("\x01\x1F\x7F", 3)},
        {"UnreservedKept", "A-z_0.9~$&+,:;=@", false, "./A-z_0.9~$&+,:;=@",
         "A-z_0.9~$&amp;+,:;=@"},
        {"OtherPunctuationEncoded", "!#'()[\\]^`{|}", false,
         "%21%23%27%28%29%5B%5C%5D%5E%60%7B%7C%7D", "!#&#39;()[\\]^`{|}"},
        {"SpaceNeverPlus", "a b", true, "a%20b/", "a b/"},
        {"DotFile", ".profile", false, ".profile", ".profile"},
    }),
    [](const auto& info) { return info.param.description; });

TEST(LinkTarget, ColonOnlyCountsBeforeTheFirstSlash) {
  EXPECT_EQ(LinkTarget("a/b:c"), "a/b:c");
  EXPECT_EQ(LinkTarget("a:b/c"), "./a:b/c");
}

TEST(EscapeHtml, EscapesOnlyTheFiveCharacters) {
  EXPECT_EQ(EscapeHtml("<&>\"' %2F\xC3\xA9"), "&lt;&amp;&gt;&#34;&#39; %2F\xC3\xA9");
}

// Sorting uses the name without its slash: "a" comes before "a-b", whereas "a/" would come after
// it, since "-" is 0x2D and "/" is 0x2F.
TEST(SortEntries, ByteOrderOfBareNames) {
  std::vector<DirectoryEntry> entries = {{"a", false},    {"\xC3\xA9", false}, {"_x", false},
                                         {"a-b", false},  {"B", false},        {"ab", false},
                                         {"a", true},     {"abc", false}};
  // Two entries may not share a name in one directory; the file "a" is
  // dropped before sorting below.
  entries.erase(entries.begin());
  SortEntries(&entries);
  std::vector<std::string> names;
  for (const DirectoryEntry& e : entries) names.push_back(e.name + (e.is_directory ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"B", "_x", "a/", "a-b", "ab", "abc", "\xC3\xA9"}));
}

// Long names that agree in their first bytes, and bytes above 0x7F in
// every position, keep the same byte order.
TEST(SortEntries, LongNamesSharingAPrefix) {
  // A signed byte comparison would put the names starting with 0x80 and 0xFF first. The literal
  // "\x80" is split from "bcdefghij" because a hex escape would swallow the letters b to f.
  const std::vector<std::string> sorted = {
      "abcdefg",          "abcdefg\x01",      "abcdefgh",       "abcdefgh-2",
      "abcdefgh\xC3\xA9", "abcdefgi",         "abcdefg\xFF",    "\x80" "bcdefghij",
      "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"};
  std::vector<DirectoryEntry> entries;
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) entries.push_back({*it, false});
  // Breaks up the exact reversal, so that merely reversing the input cannot pass.
  std::swap(entries[1], entries[6]);
  SortEntries(&entries);
  std::vector<std::string> names;
  for (const DirectoryEntry& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, sorted);
}

// The reply of ListingPage for `dir`, with its Date line taken out.
std::string ListingReply(const std::string& dir) {
  http::HttpRequest request;
  request.method = "GET";
  testing_fileserver::RecordingSink sink;
  http::ConnWriter writer(sink);
  http::Response response(writer, request);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  ListingPage(response, request, fd, dir);
  response.Finish();
  close(fd);
  return sink.data;
}

// The same reply written the plain way: the page head, each line and the
// tail, one write each.
std::string LineByLineReply(std::vector<DirectoryEntry> entries) {
  http::HttpRequest request;
  request.method = "GET";
  testing_fileserver::RecordingSink sink;
  http::ConnWriter writer(sink);
  http::Response response(writer, request);
  response.Headers().Set("Content-Type", "text/html; charset=utf-8");
  SortEntries(&entries);
  (void)response.Write(kHead);
  for (const DirectoryEntry& entry : entries) {
    std::string line;
    AppendListingLine(&line, entry);
    (void)response.Write(line);
  }
  (void)response.Write("</pre>\n");
  response.Finish();
  return sink.data;
}

std::string WithoutDate(std::string raw) {
  size_t at = raw.find("\r\nDate: ");
  if (at != std::string::npos) raw.erase(at, raw.find("\r\n", at + 2) - at);
  return raw;
}

// The page leaves in chunks, cut where the response's body buffer fills;
// a line longer than that buffer (a long name of quotes: each becomes %27
// in the target and &#39; in the text) is a chunk of its own when it
// finds the buffer full or nearly full. Fillers put the long lines at
// every offset around a buffer's end: the chunks must be those of the
// page written line by line.
TEST(ListingPage, ChunksAsWrittenLineByLine) {
  const std::vector<DirectoryEntry> long_names = {{std::string(255, '\''), false},
                                                  {std::string(254, '\'') + "a", false}};
  for (const DirectoryEntry& e : long_names) {
    std::string line;
    AppendListingLine(&line, e);
    ASSERT_GT(line.size(), http::Response::kBodyBufferSize);
  }
  std::vector<size_t> offsets = {300, 4096, 6000};
  for (size_t at = http::Response::kBodyBufferSize - 12; at <= http::Response::kBodyBufferSize + 2; ++at) {
    offsets.push_back(at);
  }
  bool saw_long_chunk = false;
  for (size_t offset : offsets) {
    SCOPED_TRACE("long lines at body offset " + std::to_string(offset));
    char tmpl[] = "/tmp/listing_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // Fillers ("!" sorts before the quote) whose lines add up to the
    // offset after the page head: 420-byte lines, then one of the exact
    // rest ("!", a tag, x's and for an odd length one "<", which takes
    // 7 bytes of a line where an "x" takes 2).
    std::vector<DirectoryEntry> entries = long_names;
    size_t rest = offset - kHead.size();
    for (char tag = 'a'; rest > 0; ++tag) {
      std::string name = std::string("!") + tag;
      const size_t base = 22;  // the line of "!" and the tag alone
      size_t want = rest > 420 + 60 ? 420 : rest;
      ASSERT_GE(want, base + 7);
      if ((want - base) % 2 == 1) {
        name += '<';
        want -= 7;
      }
      name += std::string((want - base) / 2, 'x');
      std::string line;
      AppendListingLine(&line, {name, false});
      ASSERT_EQ(line.size(), (rest > 420 + 60 ? 420 : rest)) << name;
      rest -= line.size();
      entries.push_back({name, false});
    }
    for (const DirectoryEntry& e : entries) {
      int fd = open((dir + "/" + e.name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << e.name;
      close(fd);
    }
    const std::string expected = WithoutDate(LineByLineReply(entries));
    EXPECT_EQ(WithoutDate(ListingReply(dir)), expected);
    // 0x808: the 2056-byte line of 255 quotes as a chunk of its own.
    if (expected.find("\r\n808\r\n") != std::string::npos) saw_long_chunk = true;
    std::filesystem::remove_all(dir);
  }
  EXPECT_TRUE(saw_long_chunk);
}

// A descriptor that is not a directory makes the read fail: the operator
// line names the operation and the path, and the reply is the plain 500.
TEST(ListingPage, ReadFailureLogsAndAnswers500) {
  char tmpl[] = "/tmp/listing_test.XXXXXX";
  // mkstemp fills in the X's and opens a regular file, so reading it as a directory fails with
  // "Not a directory".
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);

  http::HttpRequest request;
  request.method = "GET";
  testing_fileserver::RecordingSink sink;
  http::ConnWriter writer(sink);
  http::Response response(writer, request);
  response.Headers().Set("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
  testing::internal::CaptureStderr();
  ListingPage(response, request, fd, "some/dir");
  std::string log = testing::internal::GetCapturedStderr();
  response.Finish();
  close(fd);
  unlink(tmpl);

  testing_fileserver::Reply reply = testing_fileserver::ParseReply(sink.data);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Error reading directory\n");
  EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
  // The plain error reply keeps the Last-Modified the caller set.
  EXPECT_EQ(reply.Header("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Searches the captured text, so whatever is logged around the message does not matter.
  EXPECT_NE(log.find("http: error reading directory: readdirent some/dir: Not a directory\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace fileserver
