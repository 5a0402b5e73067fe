#include "fileserver/content.h"

#include <string>

#include "fileserver/conditional.h"
#include "fileserver/mediatypes.h"
#include "fileserver/ranges.h"
#include "fileserver/resolve.h"

namespace fileserver {
namespace {

constexpr size_t kSniffLength = 512;

// Reads until kSniffLength bytes are in hand, the file ends or a read
// fails; a failure just ends the sample.
std::string SniffSample(int fd) {
  std::string sample(kSniffLength, '\0');
  size_t have = 0;
  while (have < kSniffLength) {
    long n = platform::ReadHandle(fd, sample.data() + have, kSniffLength - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  sample.resize(have);
  return sample;
}

}  // namespace

void SetLastModified(http::Response& response, platform::FileTime mtime) {
  if (mtime.sec == 0 && mtime.nsec == 0) return;
  // FileTime keeps nsec in 0..999999999, so `sec` is already the time
  // truncated to the second, also before the epoch.
  response.Headers().Set("Last-Modified", http::FormatHttpDate(mtime.sec));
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

  std::string media_type(LookupContentType(ExtensionOf(name)));
  if (media_type.empty()) {
    std::string sample = fd >= 0 ? SniffSample(fd) : std::string();
    media_type = SniffContentType(sample);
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
  response.Headers().Set("Content-Length", std::to_string(plan.send_size));
  response.SetStatus(plan.status);
  if (request.method != "HEAD" && plan.send_size > 0 && plan.body != nullptr) {
    response.Copy(*plan.body, plan.send_size);
  }
}

}  // namespace fileserver
