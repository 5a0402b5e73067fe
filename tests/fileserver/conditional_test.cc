/*
 * Table-driven and fixture tests for the conditional request logic, built up in layers. The date
 * reader and the entity tag scanner are tested alone first, then the list walk that compares tags,
 * then EvaluatePreconditions, which turns header values and a modification time into an outcome
 * and a surviving range. The last tests pass real request and response objects through
 * PreconditionCheck, NotModifiedReply and NotModifiedForDirectory and look at the status, headers
 * and range that result. The date constants and kMtime describe one shared instant, so changing
 * one of them shifts the meaning of many rows.
 */
#include "fileserver/conditional.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/fileserver/file_service_harness.h"

namespace fileserver {
namespace {

// ---------------------------------------------------------------------------
// HTTP dates

constexpr int64_t kNotADate = INT64_MIN;

// One row of the date table. Rows with equal want values show that different spellings agree: the
// ImfFixdate, Rfc850 and Asctime rows all give 784111777, and AsctimeTwoDigitDay, ten days later,
// gives that plus 10 * 86400 = 784975777.
struct DateCase {
  // Becomes the test name suffix through the lambda at the end of the table, so googletest needs
  // it to be unique within the table and made of letters, digits and underscores only.
  std::string description;
  std::string text;
  // Zero and negative numbers are real answers here (Epoch wants 0, BeforeEpoch wants
  // -2208988800), which is why refusal is marked by INT64_MIN and not by 0 or -1.
  int64_t want;  // kNotADate when the text must be refused
};

// Adds nothing to TestWithParam; the separate type gives this table its own suite name and ties
// TEST_P to its INSTANTIATE_TEST_SUITE_P.
class HttpDateTest : public testing::TestWithParam<DateCase> {};

TEST_P(HttpDateTest, Reads) {
  const DateCase& c = GetParam();
  // Starts at a value no row expects. With 0 here, the Epoch row would pass even if the reader
  // returned true without storing anything.
  int64_t got = 12345;
  bool ok = ParseHttpDate(c.text, &got);
  // A refused date is judged by the return value alone; what the reader leaves in got after a
  // failure is not pinned down.
  if (c.want == kNotADate) {
    EXPECT_FALSE(ok) << "read as " << got;
  } else {
    // ASSERT and not EXPECT, so that a refused date ends the test here and the leftover 12345 is
    // not reported as a second, misleading mismatch.
    ASSERT_TRUE(ok);
    EXPECT_EQ(got, c.want);
  }
}

// Expected values are Unix times worked out independently of this reader.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpDateTest,
    testing::ValuesIn(std::vector<DateCase>{
        // The three forms of the same instant.
        {"ImfFixdate", "Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Rfc850", "Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Asctime", "Sun Nov  6 08:49:37 1994", 784111777},
        {"AsctimeTwoDigitDay", "Sun Nov 16 08:49:37 1994", 784975777},
        {"AsctimeZeroPaddedDay", "Sun Nov 06 08:49:37 1994", 784111777},
        {"Epoch", "Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"BeforeEpoch", "Mon, 01 Jan 1900 00:00:00 GMT", -2208988800},
        {"LastFourDigitSecond", "Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
        {"LeapDay", "Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
        {"LeapDayOfCenturyDivisibleBy400", "Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        // The week-day name is checked for form only, not against the date.
        {"WeekdayNotCheckedAgainstDate", "Mon, 06 Nov 1994 08:49:37 GMT", 784111777},
        // Two-digit years of the RFC 850 form.
        {"Rfc850Year69Is1969", "Wednesday, 01-Jan-69 00:00:00 GMT", -31536000},
        {"Rfc850Year99Is1999", "Friday, 31-Dec-99 23:59:59 GMT", 946684799},
        {"Rfc850Year00Is2000", "Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
        {"Rfc850Year68Is2068", "Sunday, 01-Jan-68 00:00:00 GMT", 3092601600},
        // Nothing may precede or follow the date.
        {"TrailingParameter", "Sun, 06 Nov 1994 08:49:37 GMT; length=1234", kNotADate},
        {"TrailingSpace", "Sun, 06 Nov 1994 08:49:37 GMT ", kNotADate},
        {"LeadingSpace", " Sun, 06 Nov 1994 08:49:37 GMT", kNotADate},
        {"AsctimeTrailing", "Sun Nov  6 08:49:37 1994x", kNotADate},
        {"Rfc850Truncated", "Sunday, 06-Nov-94 08:49:37 GM", kNotADate},
        {"Empty", "", kNotADate},
        // Names are matched as written.
        {"LowerCaseDay", "sun, 06 Nov 1994 08:49:37 GMT", kNotADate},
        {"LowerCaseMonth", "Sun, 06 nov 1994 08:49:37 GMT", kNotADate},
        {"UpperCaseMonth", "Sun, 06 NOV 1994 08:49:37 GMT", kNotADate},
        {"LowerCaseZone", "Sun, 06 Nov 1994 08:49:37 gmt", kNotADate},
        {"UnknownMonth", "Sun, 06 Nox 1994 08:49:37 GMT", kNotADate},
        {"LongDayInImf", "Sunday, 06 Nov 1994 08:49:37 GMT", kNotADate},
        {"ShortDayInRfc850", "Sun, 06-Nov-94 08:49:37 GMT", kNotADate},
        // Fields have exactly their width.
        {"OneDigitDay", "Sun, 6 Nov 1994 08:49:37 GMT", kNotADate},
        {"OneDigitHour", "Sun, 06 Nov 1994 8:49:37 GMT", kNotADate},
        {"TwoDigitYearInImf", "Sun, 06 Nov 94 08:49:37 GMT", kNotADate},
        {"FourDigitYearInRfc850", "Sunday, 06-Nov-1994 08:49:37 GMT", kNotADate},
        {"AsctimeUnpaddedDay", "Sun Nov 6 08:49:37 1994", kNotADate},
        {"AsctimeSpaceBeforeTwoDigitDay", "Sun Nov  16 08:49:37 1994", kNotADate},
        // Zones other than GMT.
        {"ImfUtc", "Sun, 06 Nov 1994 08:49:37 UTC", kNotADate},
        {"Rfc850OtherZone", "Sunday, 06-Nov-94 08:49:37 PST", kNotADate},
        {"NumericZone", "Sun, 06 Nov 1994 08:49:37 +0000", kNotADate},
        // Field ranges.
        {"DayZero", "Sun, 00 Nov 1994 08:49:37 GMT", kNotADate},
        {"April31", "Sun, 31 Apr 1994 08:49:37 GMT", kNotADate},
        {"Feb29NonLeap", "Wed, 29 Feb 2023 00:00:00 GMT", kNotADate},
        {"Feb29Century", "Mon, 29 Feb 2100 00:00:00 GMT", kNotADate},
        {"Hour24", "Sun, 06 Nov 1994 24:00:00 GMT", kNotADate},
        {"Minute60", "Sun, 06 Nov 1994 08:60:37 GMT", kNotADate},
        {"LeapSecond", "Sun, 06 Nov 1994 23:59:60 GMT", kNotADate},
        {"AsctimeDay32", "Sun Jan 32 08:49:37 1994", kNotADate},
    }),
    [](const auto& info) { return info.param.description; });

// ---------------------------------------------------------------------------
// Entity tags

struct ScanCase {
  std::string description;
  std::string text;
  // Length of the tag at the very start of text, counting both quotes and any W/ prefix. 0 means
  // there is no well-formed tag there, which cannot be confused with a result because the shortest
  // tag, a pair of quotes, has length 2.
  size_t want;
};

class ScanEntityTagTest : public testing::TestWithParam<ScanCase> {};

// The scan reports only a length, so a caller can step over the tag and go on with the rest of the
// text.
TEST_P(ScanEntityTagTest, Scans) { EXPECT_EQ(ScanEntityTag(GetParam().text), GetParam().want); }

// StopsAtClosingQuote shows that text after the tag is no error: in "a"b" the scan ends at the
// second quote and gives 3. ObsText counts bytes, two quotes plus two bytes above 0x7f, giving 4.
// Blanks are not skipped in front of a tag, so LeadingBlank gives 0; a list walker has to pass
// over them itself.
INSTANTIATE_TEST_SUITE_P(
    Table, ScanEntityTagTest,
    testing::ValuesIn(std::vector<ScanCase>{
        {"Strong", "\"abc\"", 5},
        {"Weak", "W/\"abc\"", 7},
        {"EmptyStrong", "\"\"", 2},
        {"EmptyWeak", "W/\"\"", 4},
        {"StopsAtClosingQuote", "\"a\"b\"", 3},
        {"AllowedPunctuation", "\"!#~\"", 5},
        {"ObsText", "\"\x80\xff\"", 4},
        {"LowerCaseWeakPrefix", "w/\"a\"", 0},
        {"Unquoted", "abc", 0},
        {"Unterminated", "\"abc", 0},
        {"SpaceInside", "\"a b\"", 0},
        {"DelInside", "\"a\x7f\"", 0},
        {"ControlInside", "\"a\tb\"", 0},
        {"LeadingBlank", " \"a\"", 0},
        {"WeakPrefixAlone", "W/", 0},
        {"Empty", "", 0},
    }),
    [](const auto& info) { return info.param.description; });

struct ListCase {
  std::string description;
  // The raw header value, commas and blanks included.
  std::string list;
  // The tag to look for, with its quotes and prefix. An empty string stands for a file without an
  // Etag, which differs from the empty tag "", whose text is two quote characters.
  std::string etag;
  // True for weak comparison, where a W/ prefix on either side is ignored. False for strong
  // comparison, where a weak tag matches nothing, not even an identical weak tag.
  bool weak;
  bool want;
};

class EtagListTest : public testing::TestWithParam<ListCase> {};

// The walk goes left to right and ends at the first match, the first wildcard or the first
// malformed element, so the position of an element decides whether it counts.
TEST_P(EtagListTest, Walks) {
  const ListCase& c = GetParam();
  EXPECT_EQ(EtagListMatches(c.list, c.etag, c.weak), c.want);
}

// Two traces of the walk. For "a", W/"b", * both tags are passed over and the wildcard is reached,
// giving true. For "a", b, * the unquoted b is malformed and ends the walk, so the wildcard behind
// it has no effect and the result is false.
INSTANTIATE_TEST_SUITE_P(
    Table, EtagListTest,
    testing::ValuesIn(std::vector<ListCase>{
        // Against the absent Etag only the wildcard can be found.
        {"Wildcard", "*", "", false, true},
        {"WildcardFollowedByJunk", "*junk", "", false, true},
        {"TagsThenWildcard", "\"a\", W/\"b\", *", "", false, true},
        {"CommasOptional", "\"a\" \"b\" *", "", false, true},
        {"EmptyElementsAndBlanks", " ,\t, \r\n,*", "", true, true},
        {"WildcardDirectlyAfterTag", "\"a\"*", "", false, true},
        {"TagsOnly", "\"a\", \"b\"", "", true, false},
        {"EmptyTagNeverMatchesAbsent", "\"\"", "", true, false},
        {"MalformedBeforeWildcard", "\"a\", b, *", "", false, false},
        {"UnterminatedSwallowsWildcard", "\"a, *", "", false, false},
        {"JunkAfterTagStopsWalk", "\"a\"x, *", "", false, false},
        {"OnlyBlanks", " \t ", "", false, false},
        // Comparisons against a present Etag.
        {"StrongEqual", "\"x\"", "\"x\"", false, true},
        {"StrongLaterInList", "\"y\", \"x\"", "\"x\"", false, true},
        {"StrongRefusesWeakTags", "W/\"x\"", "W/\"x\"", false, false},
        {"StrongDiffers", "\"y\"", "\"x\"", false, false},
        {"WeakIgnoresPrefixOnList", "W/\"x\"", "\"x\"", true, true},
        {"WeakIgnoresPrefixOnEtag", "\"x\"", "W/\"x\"", true, true},
        {"WeakDiffers", "W/\"y\"", "\"x\"", true, false},
        {"MatchAfterMalformedIsNeverSeen", "bad \"x\"", "\"x\"", true, false},
    }),
    [](const auto& info) { return info.param.description; });

// ---------------------------------------------------------------------------
// The evaluation order

constexpr std::string_view kModified = "Sun, 06 Nov 1994 08:49:37 GMT";  // = kMtime
// One second on either side of kModified, the smallest step an HTTP date can express, so rows
// using these two catch a comparison that is off by one or has its equality case wrong.
constexpr std::string_view kSecondEarlier = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr std::string_view kSecondLater = "Sun, 06 Nov 1994 08:49:38 GMT";
constexpr std::string_view kFuture = "Fri, 31 Dec 9999 23:59:59 GMT";
constexpr std::string_view kEpochDate = "Thu, 01 Jan 1970 00:00:00 GMT";
// The same instant as kModified. Both must change together, or the rows named Equal stop testing
// equality.
constexpr platform::FileTime kMtime{784111777, 0};
// Same whole second as kMtime with a nonzero part below it. HTTP dates carry no fraction, so a
// comparison that kept it would find the file newer than its own Last-Modified text and never
// answer 304.
constexpr platform::FileTime kMtimeWithFraction{784111777, 700000000};
// If-Modified-Since and If-Unmodified-Since are ignored for a file with this time, whatever date
// they carry, while If-Range still compares against it normally (IfRangeEpochMatches).
constexpr platform::FileTime kEpoch{0, 0};

constexpr auto kProceed = PreconditionOutcome::kProceed;
constexpr auto kNotModified = PreconditionOutcome::kNotModified;
constexpr auto kFailed = PreconditionOutcome::kPreconditionFailed;

struct EvalCase {
  std::string description;
  // Holds the file's current Etag as well as the request's values. Rows name fields with
  // designated initializers, which C++ requires in declaration order, so a new row must keep the
  // order used by the others.
  ConditionalHeaders headers;
  platform::FileTime mtime;
  PreconditionOutcome want;
  std::string want_range;  // checked when the outcome is kProceed
};

// The baseline of a request with no conditions: every field but the method keeps its default.
ConditionalHeaders Get() { return ConditionalHeaders{.method = "GET"}; }

class EvaluatePreconditionsTest : public testing::TestWithParam<EvalCase> {};

// The range is compared only for kProceed, so the empty want_range in the other rows is a filler
// and promises nothing about got.range.
TEST_P(EvaluatePreconditionsTest, Decides) {
  const EvalCase& c = GetParam();
  PreconditionResult got = EvaluatePreconditions(c.headers, c.mtime);
  EXPECT_EQ(got.outcome, c.want);
  if (c.want == kProceed) {
    EXPECT_EQ(got.range, c.want_range);
  }
}

// The rows pin down an order. If-Match is evaluated first, and If-Unmodified-Since only without
// it; a failure there wins over a 304. Next comes If-None-Match, and If-Modified-Since only
// without it. If-Range is last and can empty the range but not change the outcome. Its date must
// be equal, not merely late enough: with kMtime, kSecondLater gives 304 as If-Modified-Since
// would, yet drops the range as If-Range. An unreadable date in If-Modified-Since or
// If-Unmodified-Since counts as no header, but in If-Range it drops the range.
INSTANTIATE_TEST_SUITE_P(
    Table, EvaluatePreconditionsTest,
    testing::ValuesIn(std::vector<EvalCase>{
        {"NoHeaders", Get(), kMtime, kProceed, ""},
        {"RangePassesThrough", {.method = "GET", .range = "bytes=0-4"}, kMtime, kProceed,
         "bytes=0-4"},
        // If-Modified-Since
        {"ImsEqual", {.method = "GET", .if_modified_since = kModified}, kMtime, kNotModified, ""},
        {"ImsEqualHead", {.method = "HEAD", .if_modified_since = kModified}, kMtime,
         kNotModified, ""},
        {"ImsSecondEarlier", {.method = "GET", .if_modified_since = kSecondEarlier}, kMtime,
         kProceed, ""},
        {"ImsFractionTruncated", {.method = "GET", .if_modified_since = kModified},
         kMtimeWithFraction, kNotModified, ""},
        {"ImsFuture", {.method = "GET", .if_modified_since = kFuture}, kMtime, kNotModified, ""},
        {"ImsTrailingTextIgnored",
         {.method = "GET", .if_modified_since = "Sun, 06 Nov 1994 08:49:37 GMT; length=5"}, kMtime,
         kProceed, ""},
        {"ImsOnPostIgnored", {.method = "POST", .if_modified_since = kModified}, kMtime, kProceed,
         ""},
        {"ImsMethodIsCaseSensitive", {.method = "get", .if_modified_since = kModified}, kMtime,
         kProceed, ""},
        {"ImsIgnoredAtEpoch", {.method = "GET", .if_modified_since = kFuture}, kEpoch, kProceed,
         ""},
        // If-None-Match
        {"InmWildcardGet", {.method = "GET", .if_none_match = "*"}, kMtime, kNotModified, ""},
        {"InmWildcardHead", {.method = "HEAD", .if_none_match = "*"}, kMtime, kNotModified, ""},
        {"InmWildcardPost", {.method = "POST", .if_none_match = "*"}, kMtime, kFailed, ""},
        {"InmWildcardLowerCaseGet", {.method = "get", .if_none_match = "*"}, kMtime, kFailed, ""},
        {"InmTagsSkipIms",
         {.method = "GET", .if_none_match = "\"a\", \"b\"", .if_modified_since = kModified},
         kMtime, kProceed, ""},
        {"InmMalformedHoldsAndSkipsIms",
         {.method = "GET", .if_none_match = "bad, *", .if_modified_since = kModified}, kMtime,
         kProceed, ""},
        {"InmMatchesEtagWeakly",
         {.method = "GET", .if_none_match = "W/\"x\"", .etag = "\"x\""}, kMtime, kNotModified,
         ""},
        // If-Match
        {"ImTagsFail", {.method = "GET", .if_match = "\"a\""}, kMtime, kFailed, ""},
        {"ImTagsFailOnPost", {.method = "POST", .if_match = "\"a\", \"b\""}, kMtime, kFailed, ""},
        {"ImWildcard", {.method = "GET", .if_match = "*"}, kMtime, kProceed, ""},
        {"ImTagsThenWildcard", {.method = "PUT", .if_match = "\"a\", W/\"b\", *"}, kMtime,
         kProceed, ""},
        {"ImMalformedBeforeWildcard", {.method = "GET", .if_match = "a, *"}, kMtime, kFailed, ""},
        {"ImMatchesEtagStrongly", {.method = "GET", .if_match = "\"x\"", .etag = "\"x\""}, kMtime,
         kProceed, ""},
        {"ImPassingSuppressesIus",
         {.method = "GET", .if_match = "*", .if_unmodified_since = kSecondEarlier}, kMtime,
         kProceed, ""},
        {"ImFailingBeats304",
         {.method = "GET", .if_match = "\"a\"", .if_none_match = "*"}, kMtime, kFailed, ""},
        // If-Unmodified-Since
        {"IusEarlier", {.method = "GET", .if_unmodified_since = kSecondEarlier}, kMtime, kFailed,
         ""},
        {"IusEqual", {.method = "GET", .if_unmodified_since = kModified}, kMtime, kProceed, ""},
        {"IusLater", {.method = "POST", .if_unmodified_since = kSecondLater}, kMtime, kProceed,
         ""},
        {"IusFractionTruncated", {.method = "GET", .if_unmodified_since = kModified},
         kMtimeWithFraction, kProceed, ""},
        {"IusNotADateIgnored", {.method = "GET", .if_unmodified_since = "yesterday"}, kMtime,
         kProceed, ""},
        {"IusIgnoredAtEpoch",
         {.method = "GET", .if_unmodified_since = "Mon, 01 Jan 1900 00:00:00 GMT"}, kEpoch,
         kProceed, ""},
        {"IusFailingBeats304",
         {.method = "GET", .if_unmodified_since = kSecondEarlier, .if_none_match = "*"}, kMtime,
         kFailed, ""},
        // If-Range
        {"IfRangeDateEqual",
         {.method = "GET", .range = "bytes=0-4", .if_range = kModified}, kMtime, kProceed,
         "bytes=0-4"},
        {"IfRangeDateEqualWholeSeconds",
         {.method = "HEAD", .range = "bytes=0-4", .if_range = kModified}, kMtimeWithFraction,
         kProceed, "bytes=0-4"},
        {"IfRangeDateEarlier",
         {.method = "GET", .range = "bytes=0-4", .if_range = kSecondEarlier}, kMtime, kProceed,
         ""},
        {"IfRangeDateLater",
         {.method = "GET", .range = "bytes=0-4", .if_range = kSecondLater}, kMtime, kProceed, ""},
        {"IfRangeEntityTag", {.method = "GET", .range = "bytes=0-4", .if_range = "\"a\""}, kMtime,
         kProceed, ""},
        {"IfRangeTagBeforeDate",
         {.method = "GET", .range = "bytes=0-4", .if_range = " \"a\" Sun, 06 Nov 1994"}, kMtime,
         kProceed, ""},
        {"IfRangeNotADate", {.method = "GET", .range = "bytes=0-4", .if_range = "soon"}, kMtime,
         kProceed, ""},
        {"IfRangeOnPostIgnored",
         {.method = "POST", .range = "bytes=0-4", .if_range = kSecondEarlier}, kMtime, kProceed,
         "bytes=0-4"},
        {"IfRangeEpochMatches",
         {.method = "GET", .range = "bytes=0-4", .if_range = kEpochDate}, kEpoch, kProceed,
         "bytes=0-4"},
        {"IfRangeStrongTagMatchesEtag",
         {.method = "GET", .range = "bytes=0-4", .if_range = "\"x\"", .etag = "\"x\""}, kMtime,
         kProceed, "bytes=0-4"},
        {"IfRangeWeakTagNeverMatches",
         {.method = "GET", .range = "bytes=0-4", .if_range = "W/\"x\"", .etag = "W/\"x\""},
         kMtime, kProceed, ""},
    }),
    [](const auto& info) { return info.param.description; });

// ---------------------------------------------------------------------------
// Through the response

class PreconditionCheckTest : public testing::Test {
 protected:
  // Runs PreconditionCheck on a response that already carries the headers a
  // content reply has set by then (and a Content-Type to see it removed).
  testing_fileserver::Reply Run(std::string method,
                                std::vector<std::pair<std::string, std::string>> headers,
                                bool* answered, std::string* range) {
    http::HttpRequest request;
    request.method = std::move(method);
    request.version_text = "HTTP/1.1";
    // Called once per pair, so a name listed twice reaches the request twice.
    // OnlyFirstHeaderValueCounts depends on that.
    for (const auto& [name, value] : headers) request.headers.Add(name, value);
    // The sink collects the written bytes and must outlive the writer and response built on top of
    // it, hence the order of these declarations.
    testing_fileserver::RecordingSink sink;
    http::ConnWriter writer(sink);
    http::Response response(writer, request);
    response.Headers().Set("Last-Modified", std::string(kModified));
    response.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    // A marker value, so that a range the check emptied can be told from one it never stored. With
    // an empty start, FailedIfRangeEmptiesTheRange would pass without the check doing anything.
    std::string_view got_range = "untouched";
    *answered = PreconditionCheck(response, request, kMtime, &got_range);
    *range = std::string(got_range);
    // Must come before ParseReply, which reads the bytes gathered in the sink. It also runs when
    // the check returned false; those tests judge only answered and range.
    response.Finish();
    return testing_fileserver::ParseReply(sink.data);
  }
};

// The date equals the file's time, so the file counts as unchanged. Last-Modified survives because
// the response has no Etag; NotModifiedReplyTest covers the case with one.
TEST_F(PreconditionCheckTest, NotModifiedKeepsLastModifiedAndDropsContentType) {
  bool answered = false;
  std::string range;
  auto reply = Run("GET", {{"If-Modified-Since", std::string(kModified)}}, &answered, &range);
  EXPECT_TRUE(answered);
  EXPECT_EQ(reply.status, 304);
  EXPECT_EQ(reply.Header("Last-Modified"), kModified);
  EXPECT_FALSE(reply.Has("Content-Type"));
  EXPECT_FALSE(reply.Has("Accept-Ranges"));
  EXPECT_EQ(reply.body, "");
}

// The wildcard matches the existing file, and since PUT is neither GET nor HEAD the result is 412
// where a GET would have received 304.
TEST_F(PreconditionCheckTest, PreconditionFailedHasNoBodyText) {
  bool answered = false;
  std::string range;
  auto reply = Run("PUT", {{"If-None-Match", "*"}}, &answered, &range);
  EXPECT_TRUE(answered);
  EXPECT_EQ(reply.status, 412);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.Header("Last-Modified"), kModified);
  EXPECT_FALSE(reply.Has("X-Content-Type-Options"));
}

TEST_F(PreconditionCheckTest, OnlyFirstHeaderValueCounts) {
  bool answered = false;
  std::string range;
  // The second If-None-Match value would give 304; the first holds, and
  // then If-Modified-Since is not looked at.
  auto reply = Run("GET",
                   {{"If-None-Match", "\"a\""},
                    {"If-None-Match", "*"},
                    {"If-Modified-Since", std::string(kModified)},
                    {"Range", "bytes=0-4"},
                    {"Range", "bytes=5-9"}},
                   &answered, &range);
  EXPECT_FALSE(answered);
  // Range follows the same rule: the first of its two values is handed on and they are not joined.
  EXPECT_EQ(range, "bytes=0-4");
}

// Taken as present, either empty value would show: an If-Match that lists no matching tag would
// answer 412, and an If-Range that is neither a matching tag nor a date would empty the range.
TEST_F(PreconditionCheckTest, EmptyValueCountsAsAbsent) {
  bool answered = false;
  std::string range;
  Run("GET", {{"If-Match", ""}, {"Range", "bytes=0-4"}, {"If-Range", ""}}, &answered, &range);
  EXPECT_FALSE(answered);
  EXPECT_EQ(range, "bytes=0-4");
}

// The response carries no Etag, so the tag in If-Range cannot match. That is not an error: the
// request goes on unanswered, just without its range.
TEST_F(PreconditionCheckTest, FailedIfRangeEmptiesTheRange) {
  bool answered = false;
  std::string range;
  Run("GET", {{"Range", "bytes=0-4"}, {"If-Range", "\"a\""}}, &answered, &range);
  EXPECT_FALSE(answered);
  EXPECT_EQ(range, "");
}

TEST(NotModifiedReplyTest, DropsLastModifiedOnlyWithEtag) {
  for (bool with_etag : {false, true}) {
    // Request, sink and response are made anew in each pass, because NotModifiedReply removes
    // headers from the response it is given.
    http::HttpRequest request;
    request.method = "GET";
    testing_fileserver::RecordingSink sink;
    http::ConnWriter writer(sink);
    http::Response response(writer, request);
    response.Headers().Set("Last-Modified", std::string(kModified));
    response.Headers().Set("Content-Length", "10");
    response.Headers().Set("Content-Encoding", "gzip");
    if (with_etag) response.Headers().Set("Etag", "\"v1\"");
    NotModifiedReply(response);
    // Status and headers are read from the response object itself, not from parsed output, so this
    // test needs no Finish call.
    EXPECT_EQ(response.Status(), 304);
    const http::HeaderMap& h = response.Headers();
    // Without an Etag, Last-Modified is the only validator left to the client and has to stay;
    // with one it is dropped. The content headers checked below go in both passes.
    EXPECT_EQ(h.Has("Last-Modified"), !with_etag) << "with_etag=" << with_etag;
    EXPECT_FALSE(h.Has("Content-Length"));
    EXPECT_FALSE(h.Has("Content-Encoding"));
  }
}

// Directories follow a shorter rule than files. InmDoesNotSuppressIms wants true here, while the
// same pair of headers on a file (InmTagsSkipIms) proceeds; ImAndIusIgnored wants false where a
// file would fail the precondition. The method and epoch limits on If-Modified-Since are the same
// as for files.
TEST(NotModifiedForDirectoryTest, OnlyIfModifiedSinceCounts) {
  struct Case {
    std::string description;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    platform::FileTime mtime;
    // True when the directory counts as not modified; the function only reports this and is given
    // no response to write to.
    bool want;
  };
  const std::vector<Case> cases = {
      {"ImsEqual", "GET", {{"If-Modified-Since", std::string(kModified)}}, kMtime, true},
      {"ImsEqualHead", "HEAD", {{"If-Modified-Since", std::string(kModified)}}, kMtime, true},
      {"ImsEarlier", "GET", {{"If-Modified-Since", std::string(kSecondEarlier)}}, kMtime, false},
      {"ImsOnPost", "POST", {{"If-Modified-Since", std::string(kModified)}}, kMtime, false},
      {"ImsAtEpoch", "GET", {{"If-Modified-Since", std::string(kFuture)}}, kEpoch, false},
      {"InmWildcardIgnored", "GET", {{"If-None-Match", "*"}}, kMtime, false},
      {"InmDoesNotSuppressIms",
       "GET",
       {{"If-None-Match", "\"a\""}, {"If-Modified-Since", std::string(kModified)}},
       kMtime,
       true},
      {"ImAndIusIgnored",
       "GET",
       {{"If-Match", "\"a\""}, {"If-Unmodified-Since", std::string(kSecondEarlier)}},
       kMtime,
       false},
  };
  for (const Case& c : cases) {
    http::HttpRequest request;
    request.method = c.method;
    for (const auto& [name, value] : c.headers) request.headers.Add(name, value);
    // These rows share one test instead of being separate parameterized ones, so the description
    // is streamed to identify the failing row, and EXPECT lets the remaining rows run.
    EXPECT_EQ(NotModifiedForDirectory(request, c.mtime), c.want) << c.description;
  }
}

}  // namespace
}  // namespace fileserver
