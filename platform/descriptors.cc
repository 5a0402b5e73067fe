/*
 * Works out how many descriptors are left by testing each number below the soft limit and
 * subtracting the open ones.
 */
#include "platform/descriptors.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

namespace platform {
namespace {

constexpr uint64_t kMostLookedAt = uint64_t{1} << 16;

}  // namespace

int DescriptorsLeft() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  const uint64_t soft = limit.rlim_cur == RLIM_INFINITY ? uint64_t{INT_MAX} : static_cast<uint64_t>(limit.rlim_cur);
  // Never above the soft limit, which is also the most entries poll() accepts.
  const size_t looked_at = static_cast<size_t>(std::min(soft, kMostLookedAt));
  uint64_t open = 0;
#if defined(__linux__)
  // One call: poll() marks each number without an open descriptor POLLNVAL.
  std::vector<pollfd> fds(looked_at);
  // No events are requested, since POLLNVAL is reported regardless.
  for (size_t fd = 0; fd < looked_at; ++fd) fds[fd] = {static_cast<int>(fd), 0, 0};
  if (::poll(fds.data(), fds.size(), 0) < 0) return -1;
  for (const pollfd& p : fds) open += (p.revents & POLLNVAL) == 0 ? 1 : 0;
#else
  for (size_t fd = 0; fd < looked_at; ++fd) open += ::fcntl(static_cast<int>(fd), F_GETFD) != -1 ? 1 : 0;
#endif
  // A limit of 1024 with 10 open gives 1014.
  return static_cast<int>(std::min<uint64_t>(soft > open ? soft - open : 0, INT_MAX));
}

}  // namespace platform
