// A kept-alive connection in its steady state allocates nothing per
// request: after a warm-up, 10,000 more requests on the same connection
// (file GET, HEAD, 404, 304) go through the request reader, the router,
// the file service and the response writer without one heap allocation.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "fileserver/resolve.h"
#include "http/router.h"
#include "tests/support/serve_connection.h"
#include "tests/support/test_server.h"

namespace {

std::atomic<long> g_allocations{0};

}  // namespace

// Every C++ allocation of the process goes through these. They take their
// memory from malloc and give it back with free, which GCC's pairing check
// cannot tell from a mismatch once they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return ::operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

constexpr int kWarmUp = 100;
constexpr int kMeasured = 10000;

// Hands out the same request again and again, one per read, and answers
// "not ready" before every other one, so that the connection also parks and
// resumes between requests. Snapshots the allocation count once the
// warm-up is over and when the last request has been taken.
class RepeatingSource : public http::ByteSource {
 public:
  explicit RepeatingSource(std::string request) : request_(std::move(request)) {}

  http::IoResult ReadSome(char* buf, size_t cap) override {
    if (given_ == kWarmUp) warm_ = g_allocations.load();
    if (given_ == kWarmUp + kMeasured) {
      if (end_ < 0) end_ = g_allocations.load();
      return {http::IoStatus::kEnd, 0};
    }
    // Never the case: one request fits the buffer.
    if (cap < request_.size()) return {http::IoStatus::kFailed, 0};
    std::memcpy(buf, request_.data(), request_.size());
    ++given_;
    return {http::IoStatus::kBytes, static_cast<int64_t>(request_.size())};
  }
  http::IoResult TryReadSome(char* buf, size_t cap) override {
    not_ready_ = !not_ready_;
    if (not_ready_) return {http::IoStatus::kNotReady, 0};
    return ReadSome(buf, cap);
  }

  long Allocations() const { return end_ - warm_; }

 private:
  std::string request_;
  int given_ = 0;
  bool not_ready_ = false;
  long warm_ = -1;
  long end_ = -1;
};

// Counts the replies that start with the expected status line, keeping no
// bytes (so that it allocates nothing itself).
class CountingSink : public http::ByteSink {
 public:
  explicit CountingSink(std::string_view status_line) : status_line_(status_line) {}
  bool WriteV(const struct iovec* iov, int count) override {
    if (count > 0 && iov[0].iov_len >= status_line_.size() &&
        std::memcmp(iov[0].iov_base, status_line_.data(), status_line_.size()) == 0) {
      ++replies_;
    }
    return true;
  }
  int replies() const { return replies_; }

 private:
  std::string_view status_line_;
  int replies_ = 0;
};

struct Case {
  const char* name;
  std::string request;
  const char* status_line;
};

TEST(SteadyStateAllocationTest, KeptAliveConnectionAllocatesNothingPerRequest) {
  support::TempDir dir;
  const std::string file = dir.Write("small.txt", "hello");
  // A fixed modification time, so that the 304 case has a date to match.
  struct timespec times[2] = {{1577836800, 0}, {1577836800, 0}};  // 2020-01-01 00:00:00 GMT
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  fileserver::FileService files(dir.path());
  http::Router router;
  ASSERT_TRUE(router.Register("/", &files));

  const Case cases[] = {
      {"file", "GET /small.txt HTTP/1.1\r\nHost: x\r\nUser-Agent: steady-state-test/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"},
      {"head", "HEAD /small.txt HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"missing", "GET /missing.txt HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"not modified",
       "GET /small.txt HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: Wed, 01 Jan 2020 00:00:00 GMT\r\n\r\n",
       "HTTP/1.1 304 Not Modified\r\n"},
  };
  for (const Case& c : cases) {
    RepeatingSource source(c.request);
    CountingSink sink(c.status_line);
    support::ServeConnection(router, source, sink, "127.0.0.1:1");
    EXPECT_EQ(sink.replies(), kWarmUp + kMeasured) << c.name;
    EXPECT_EQ(source.Allocations(), 0) << c.name << ": allocations over " << kMeasured << " requests";
  }
}

}  // namespace
