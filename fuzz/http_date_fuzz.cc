// HTTP dates: an accepted text names a second between the years 0000 and
// 9999, accepts nothing before or after it, and the same second written as
// an IMF-fixdate (by an independent civil-from-days conversion) reads back
// to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fileserver/conditional.h"

namespace {

constexpr int64_t kYear0 = -62167219200;         // 0000-01-01T00:00:00Z
constexpr int64_t kYear9999End = 253402300799;   // 9999-12-31T23:59:59Z

// H. Hinnant's civil_from_days, the inverse of the reader's conversion.
void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2 ? 1 : 0);
}

std::string ImfFixdate(int64_t t) {
  static const char* const kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
  int64_t secs = t - days * 86400;
  int64_t y;
  int m, d;
  CivilFromDays(days, &y, &m, &d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04lld %02lld:%02lld:%02lld GMT",
                kDays[((days % 7) + 7) % 7], d, kMonths[m - 1], static_cast<long long>(y),
                static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
  return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  int64_t t = 0;
  if (!fileserver::ParseHttpDate(text, &t)) return 0;
  if (t < kYear0 || t > kYear9999End) __builtin_trap();

  int64_t again = 0;
  std::string longer(text);
  longer.push_back('x');
  if (fileserver::ParseHttpDate(longer, &again)) __builtin_trap();
  if (fileserver::ParseHttpDate(" " + std::string(text), &again)) __builtin_trap();

  if (!fileserver::ParseHttpDate(ImfFixdate(t), &again) || again != t) __builtin_trap();
  return 0;
}
