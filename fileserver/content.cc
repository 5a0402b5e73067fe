#include "fileserver/content.h"

#include <charconv>
#include <string_view>

#include "fileserver/conditional.h"
#include "fileserver/mediatypes.h"
#include "fileserver/ranges.h"
#include "fileserver/resolve.h"

namespace fileserver {
namespace {

constexpr size_t kSniffLength = 512;

// Reads into `sample` until kSniffLength bytes are in hand, the file ends
// or a read fails (a failure just ends the sample); returns the count.
size_t SniffSample(int fd, char (&sample)[kSniffLength]) {
  size_t have = 0;
  while (have < kSniffLength) {
    long n = platform::ReadHandle(fd, sample + have, kSniffLength - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  return have;
}

}  // namespace

void SetLastModified(http::Response& response, platform::FileTime mtime) {
  if (mtime.sec == 0 && mtime.nsec == 0) return;
  // FileTime keeps nsec in 0..999999999, so `sec` is already the time
  // truncated to the second, also before the epoch.
  // The same file is asked for again and again: each thread keeps the
  // last date it formatted.
  struct FormattedDate {
    bool valid = false;
    int64_t sec = 0;
    char text[29];
  };
  thread_local FormattedDate last;
  if (!last.valid || last.sec != mtime.sec) {
    http::FormatHttpDate(mtime.sec, last.text);
    last.sec = mtime.sec;
    last.valid = true;
  }
  response.Headers().Set("Last-Modified", std::string_view(last.text, sizeof last.text));
}

std::string_view ExtensionOf(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

void ContentReply(http::Response& response, const http::HttpRequest& request,
                  std::string_view name, platform::FileTime mtime, int64_t size, int fd) {
  SetLastModified(response, mtime);

  std::string_view range;
  if (PreconditionCheck(response, request, mtime, &range)) return;

  // Both the table and the sniffer return views of storage that lives as
  // long as the process.
  std::string_view media_type = LookupContentType(ExtensionOf(name));
  if (media_type.empty()) {
    char sample[kSniffLength];
    const size_t have = fd >= 0 ? SniffSample(fd, sample) : 0;
    media_type = SniffContentType(std::string_view(sample, have));
    if (fd >= 0 && platform::SeekHandle(fd, 0) != 0) {
      FileErrorReply(response, "seeker can't seek", 500);
      return;
    }
  }
  response.Headers().Set("Content-Type", media_type);

  if (size < 0) {
    FileErrorReply(response, "negative content size computed", 500);
    return;
  }

  RangeDecision decision(fd, size, media_type);
  RangePlan plan;
  if (!decision.Decide(response, range, &plan)) return;

  response.Headers().Set("Accept-Ranges", "bytes");
  char length[20];  // the digits of any non-negative int64_t
  const auto formatted = std::to_chars(length, length + sizeof length, plan.send_size);
  response.Headers().Set("Content-Length",
                         std::string_view(length, static_cast<size_t>(formatted.ptr - length)));
  response.SetStatus(plan.status);
  if (std::string_view(request.method) != "HEAD" && plan.send_size > 0 && plan.body != nullptr) {
    response.Copy(*plan.body, plan.send_size);
  }
}

}  // namespace fileserver
