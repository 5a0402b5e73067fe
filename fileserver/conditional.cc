#include "fileserver/conditional.h"

namespace fileserver {
namespace {

// ---------------------------------------------------------------------------
// HTTP dates (RFC 9110 section 5.6.7)
//
//   IMF-fixdate  = day-name "," SP 2DIGIT SP month SP 4DIGIT SP time-of-day SP "GMT"
//   rfc850-date  = day-name-l "," SP 2DIGIT "-" month "-" 2DIGIT SP time-of-day SP "GMT"
//   asctime-date = day-name SP month SP ( 2DIGIT / ( SP DIGIT ) ) SP time-of-day SP 4DIGIT
//   time-of-day  = 2DIGIT ":" 2DIGIT ":" 2DIGIT
//
// The reader is strict: names are matched exactly as the grammar writes
// them, every numeric field has exactly its width, the only zone is "GMT",
// and nothing may precede or follow the date. The week-day name must be one
// of the seven but is not checked against the date. The result never
// depends on the process's time zone.

constexpr std::string_view kDayNames[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::string_view kLongDayNames[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                              "Friday", "Saturday", "Sunday"};
constexpr std::string_view kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct CivilTime {
  int64_t year = 0;
  int month = 0;  // 1..12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// A cursor over the date text; every read checks the end first.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ == text_.size(); }

  bool Literal(std::string_view literal) {
    if (text_.substr(pos_, literal.size()) != literal) return false;
    pos_ += literal.size();
    return true;
  }

  // Exactly `count` ASCII digits.
  bool Digits(int count, int* out) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (pos_ >= text_.size()) return false;
      char c = text_[pos_];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
      ++pos_;
    }
    *out = value;
    return true;
  }

  // One of `names`, byte for byte; stores its index. No name in a table is
  // a prefix of another, so the first match is the only one.
  template <size_t N>
  bool Name(const std::string_view (&names)[N], int* index) {
    for (size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) {
        *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  bool TimeOfDay(CivilTime* t) {
    return Digits(2, &t->hour) && Literal(":") && Digits(2, &t->minute) && Literal(":") &&
           Digits(2, &t->second);
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

bool ReadImfFixdate(std::string_view text, CivilTime* t) {
  DateReader r(text);
  int day_name = 0;
  int year = 0;
  if (!r.Name(kDayNames, &day_name) || !r.Literal(", ") || !r.Digits(2, &t->day) ||
      !r.Literal(" ") || !r.Name(kMonthNames, &t->month) || !r.Literal(" ") ||
      !r.Digits(4, &year) || !r.Literal(" ") || !r.TimeOfDay(t) || !r.Literal(" GMT")) {
    return false;
  }
  t->month += 1;
  t->year = year;
  return r.AtEnd();
}

bool ReadRfc850Date(std::string_view text, CivilTime* t) {
  DateReader r(text);
  int day_name = 0;
  int year = 0;
  if (!r.Name(kLongDayNames, &day_name) || !r.Literal(", ") || !r.Digits(2, &t->day) ||
      !r.Literal("-") || !r.Name(kMonthNames, &t->month) || !r.Literal("-") ||
      !r.Digits(2, &year) || !r.Literal(" ") || !r.TimeOfDay(t) || !r.Literal(" GMT")) {
    return false;
  }
  t->month += 1;
  // Two-digit years: 69..99 are 1969..1999, 00..68 are 2000..2068.
  t->year = year >= 69 ? 1900 + year : 2000 + year;
  return r.AtEnd();
}

bool ReadAsctimeDate(std::string_view text, CivilTime* t) {
  DateReader r(text);
  int day_name = 0;
  int year = 0;
  if (!r.Name(kDayNames, &day_name) || !r.Literal(" ") || !r.Name(kMonthNames, &t->month) ||
      !r.Literal(" ")) {
    return false;
  }
  // The day is two digits, or a space and one digit.
  bool day_ok = r.Literal(" ") ? r.Digits(1, &t->day) : r.Digits(2, &t->day);
  if (!day_ok || !r.Literal(" ") || !r.TimeOfDay(t) || !r.Literal(" ") || !r.Digits(4, &year)) {
    return false;
  }
  t->month += 1;
  t->year = year;
  return r.AtEnd();
}

bool IsLeapYear(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian
// calendar (H. Hinnant's days_from_civil).
int64_t DaysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// Checks the fields (no leap second 60) and converts them.
bool ToUnixSeconds(const CivilTime& t, int64_t* out) {
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > DaysInMonth(t.year, t.month) ||
      t.hour > 23 || t.minute > 59 || t.second > 59) {
    return false;
  }
  *out = DaysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
  return true;
}

// ---------------------------------------------------------------------------
// Entity tags and conditions

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// etagc = %x21 / %x23-7E / obs-text
bool IsEtagChar(unsigned char c) { return c == 0x21 || (c >= 0x23 && c != 0x7F); }

bool IsGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

// The Unix epoch stands for "no modification time known".
bool HasModificationTime(platform::FileTime mtime) { return mtime.sec != 0 || mtime.nsec != 0; }

}  // namespace

bool ParseHttpDate(std::string_view text, int64_t* unix_seconds) {
  CivilTime t;
  if (!ReadImfFixdate(text, &t)) {
    t = CivilTime();
    if (!ReadRfc850Date(text, &t)) {
      t = CivilTime();
      if (!ReadAsctimeDate(text, &t)) return false;
    }
  }
  return ToUnixSeconds(t, unix_seconds);
}

size_t ScanEntityTag(std::string_view text) {
  size_t i = text.starts_with("W/") ? 2 : 0;
  if (i >= text.size() || text[i] != '"') return 0;
  for (++i; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') return i + 1;
    if (!IsEtagChar(c)) return 0;
  }
  return 0;  // no closing quote
}

bool StrongEtagMatch(std::string_view a, std::string_view b) {
  return !a.empty() && a == b && a.front() == '"';
}

bool WeakEtagMatch(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// entity-tag list walk: blanks and commas between elements are skipped
// (empty elements allowed); "*" ends the walk as a match; a malformed element
// ends it as if the list had ended.
bool EtagListMatches(std::string_view list, std::string_view etag, bool weak) {
  std::string_view rest = list;
  while (true) {
    rest = TrimBlanks(rest);
    if (rest.empty()) return false;
    if (rest.front() == ',') {
      rest.remove_prefix(1);
      continue;
    }
    if (rest.front() == '*') return true;
    size_t length = ScanEntityTag(rest);
    if (length == 0) return false;
    std::string_view tag = rest.substr(0, length);
    if (weak ? WeakEtagMatch(tag, etag) : StrongEtagMatch(tag, etag)) return true;
    rest.remove_prefix(length);
  }
}

Condition CheckIfMatch(std::string_view value, std::string_view etag) {
  if (value.empty()) return Condition::kAbsent;
  return EtagListMatches(value, etag, /*weak=*/false) ? Condition::kHolds : Condition::kFails;
}

Condition CheckIfUnmodifiedSince(std::string_view value, platform::FileTime mtime) {
  int64_t date = 0;
  if (value.empty() || !HasModificationTime(mtime) || !ParseHttpDate(value, &date)) {
    return Condition::kAbsent;
  }
  // FileTime keeps whole seconds apart from the fraction: `sec` is already
  // the time truncated to the second.
  return mtime.sec <= date ? Condition::kHolds : Condition::kFails;
}

Condition CheckIfNoneMatch(std::string_view value, std::string_view etag) {
  if (value.empty()) return Condition::kAbsent;
  return EtagListMatches(value, etag, /*weak=*/true) ? Condition::kFails : Condition::kHolds;
}

Condition CheckIfModifiedSince(std::string_view method, std::string_view value,
                               platform::FileTime mtime) {
  int64_t date = 0;
  if (!IsGetOrHead(method) || value.empty() || !HasModificationTime(mtime) ||
      !ParseHttpDate(value, &date)) {
    return Condition::kAbsent;
  }
  return mtime.sec <= date ? Condition::kFails : Condition::kHolds;
}

Condition CheckIfRange(std::string_view method, std::string_view value, std::string_view etag,
                       platform::FileTime mtime) {
  if (!IsGetOrHead(method) || value.empty()) return Condition::kAbsent;
  std::string_view trimmed = TrimBlanks(value);
  if (size_t length = ScanEntityTag(trimmed); length != 0) {
    // Whatever follows the tag is ignored.
    return StrongEtagMatch(trimmed.substr(0, length), etag) ? Condition::kHolds
                                                            : Condition::kFails;
  }
  int64_t date = 0;
  if (!ParseHttpDate(value, &date)) return Condition::kFails;
  return mtime.sec == date ? Condition::kHolds : Condition::kFails;
}

// RFC 9110 section 13.2.2, restricted to the validators this service has.
PreconditionResult EvaluatePreconditions(const ConditionalHeaders& headers,
                                         platform::FileTime mtime) {
  PreconditionResult result;
  Condition condition = CheckIfMatch(headers.if_match, headers.etag);
  if (condition == Condition::kAbsent) {
    condition = CheckIfUnmodifiedSince(headers.if_unmodified_since, mtime);
  }
  if (condition == Condition::kFails) {
    result.outcome = PreconditionOutcome::kPreconditionFailed;
    return result;
  }

  switch (CheckIfNoneMatch(headers.if_none_match, headers.etag)) {
    case Condition::kFails:
      result.outcome = IsGetOrHead(headers.method) ? PreconditionOutcome::kNotModified
                                                   : PreconditionOutcome::kPreconditionFailed;
      return result;
    case Condition::kAbsent:
      if (CheckIfModifiedSince(headers.method, headers.if_modified_since, mtime) ==
          Condition::kFails) {
        result.outcome = PreconditionOutcome::kNotModified;
        return result;
      }
      break;
    case Condition::kHolds:
      break;
  }

  result.range = headers.range;
  if (!result.range.empty() &&
      CheckIfRange(headers.method, headers.if_range, headers.etag, mtime) == Condition::kFails) {
    result.range = std::string_view();
  }
  return result;
}

bool PreconditionCheck(http::Response& response, const http::HttpRequest& request,
                       platform::FileTime mtime, std::string_view* range) {
  ConditionalHeaders headers;
  headers.method = request.method;
  headers.if_match = request.headers.Get("If-Match");
  headers.if_unmodified_since = request.headers.Get("If-Unmodified-Since");
  headers.if_none_match = request.headers.Get("If-None-Match");
  headers.if_modified_since = request.headers.Get("If-Modified-Since");
  headers.range = request.headers.Get("Range");
  headers.if_range = request.headers.Get("If-Range");
  headers.etag = response.Headers().Get("Etag");

  PreconditionResult result = EvaluatePreconditions(headers, mtime);
  switch (result.outcome) {
    case PreconditionOutcome::kPreconditionFailed:
      // A bare status: no body and no error text.
      response.SetStatus(412);
      return true;
    case PreconditionOutcome::kNotModified:
      NotModifiedReply(response);
      return true;
    case PreconditionOutcome::kProceed:
      break;
  }
  *range = result.range;
  return false;
}

bool NotModifiedForDirectory(const http::HttpRequest& request, platform::FileTime mtime) {
  return CheckIfModifiedSince(request.method, request.headers.Get("If-Modified-Since"), mtime) ==
         Condition::kFails;
}

void NotModifiedReply(http::Response& response) {
  http::HeaderMap& headers = response.Headers();
  headers.Remove("Content-Type");
  headers.Remove("Content-Length");
  headers.Remove("Content-Encoding");
  // With an entity tag present, the tag is the validator a cache keeps, so
  // the 304 does not repeat the date.
  if (!headers.Get("Etag").empty()) headers.Remove("Last-Modified");
  response.SetStatus(304);
}

}  // namespace fileserver
