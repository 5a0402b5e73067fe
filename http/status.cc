/*
 * Looks up reason phrases and formats HTTP dates. The phrase list is spread at compile time over
 * an array indexed by code, which makes a lookup one range check and one read. Dates are computed
 * with integer arithmetic alone, so neither locale nor time zone affects them: seconds are split
 * into days and time of day, and the days into a civil date. CurrentHttpDate() puts a per-thread
 * cache in front of that formatting.
 */
#include "http/status.h"

#include <array>
#include <atomic>
#include <cstring>
#include <ctime>

namespace http {
namespace {

struct Phrase {
  int code;
  std::string_view text;
};

// Sorted by code.
constexpr Phrase kPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

constexpr char kDays[7][4] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};  // day 0 = 1970-01-01
constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Rounds down where C++ division rounds toward zero. Second -1 thus falls on day -1 with 86399
// seconds left over, rather than on day 0 with a negative time of day.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  // Moves day 0 to 1 March of year 0. With years starting in March, the leap day is the last day
  // of a year and shifts no month after it.
  z += 719468;
  // The calendar repeats every 400 years, or 146097 days. Flooring keeps the day within the era in
  // 0..146096 for negative input too, so the unsigned arithmetic below is valid.
  const int64_t era = FloorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365, giving a year of the era in 0..399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March = 0, and 153 is the length of five months from March. For z = 0 the
  // steps give era 4, day of era 135080, year of era 369, day of year 306 and month 10. That is 1
  // January, and as January and February belong to the next civil year, 369 + 1600 + 1 = 1970.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Writes exactly two digits with a leading zero and no terminator; digits above the tens are
// dropped.
void Put2(char* out, unsigned v) {
  out[0] = static_cast<char>('0' + v / 10 % 10);
  out[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

namespace {

// The phrases indexed by code, 100 to 599.
struct PhraseIndex {
  std::string_view text[500];
  constexpr PhraseIndex() : text() {
    // Codes without a phrase keep an empty view. Since the index is a constexpr object, a listed
    // code outside 100 to 599 stops the build instead of writing out of bounds.
    for (const Phrase& p : kPhrases) text[p.code - 100] = p.text;
  }
};
constexpr PhraseIndex kPhraseIndex;

}  // namespace

std::string_view ReasonPhrase(int code) {
  // Guards the subtraction below: 99 would index -1 and 600 would index one past the end.
  if (code < 100 || code > 599) return {};
  return kPhraseIndex.text[code - 100];
}

// Fills all 29 bytes and adds no terminating zero, so callers must carry the length themselves.
// For a time of day of 31777 seconds the clock part reads 08:49:37.
void FormatHttpDate(int64_t unix_seconds, char out[29]) {
  int64_t days = FloorDiv(unix_seconds, 86400);
  int64_t secs = unix_seconds - days * 86400;
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, &year, &month, &day);
  int64_t weekday = days % 7;
  // The remainder is negative before 1970: day -1 gives -1, which becomes 6, "Wed", the day before
  // the Thursday of day 0.
  if (weekday < 0) weekday += 7;
  std::memcpy(out, kDays[weekday], 3);
  out[3] = ',';
  out[4] = ' ';
  Put2(out + 5, day);
  out[7] = ' ';
  std::memcpy(out + 8, kMonths[month - 1], 3);
  out[11] = ' ';
  // The field has four digits, so negative years become 0000 and later ones keep their last four
  // digits.
  unsigned y = static_cast<unsigned>(year < 0 ? 0 : year % 10000);
  Put2(out + 12, y / 100);
  Put2(out + 14, y % 100);
  out[16] = ' ';
  Put2(out + 17, static_cast<unsigned>(secs / 3600));
  out[19] = ':';
  Put2(out + 20, static_cast<unsigned>(secs / 60 % 60));
  out[22] = ':';
  Put2(out + 23, static_cast<unsigned>(secs % 60));
  std::memcpy(out + 25, " GMT", 4);
}

std::string FormatHttpDate(int64_t unix_seconds) {
  char buf[29];
  FormatHttpDate(unix_seconds, buf);
  return std::string(buf, 29);
}

void CurrentHttpDate(char out[29]) {
  // One formatted copy per second for each thread: reading it takes no
  // lock, and a thread formats only the first time it sees a new second.
  thread_local int64_t cached_second = INT64_MIN;
  thread_local char cached[29];
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  // Testing for a difference rather than a later time also refreshes the text when the system
  // clock is set back.
  if (now != cached_second) {
    FormatHttpDate(now, cached);
    cached_second = now;
  }
  std::memcpy(out, cached, 29);
}

}  // namespace http
