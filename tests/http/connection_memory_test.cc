// What a connection holds while it waits for its peer, and what the thread
// that ran it keeps afterwards: a parked connection holds no buffer block
// with nothing in it, whichever phase it waits in, and one huge request
// head leaves no megabytes behind in the thread's request storage.
//
// The connection runs the real Router and FileService over a temporary
// directory, fed by a source that has only the bytes given to it so far
// and a sink that takes nothing until it is opened, the way a socket
// answers "not ready". Heap bytes are counted by this executable's own
// operator new and delete.
#include "http/connection.h"

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "fileserver/resolve.h"
#include "http/router.h"
#include "tests/support/test_server.h"

namespace {

// Bytes allocated through operator new and not yet deleted.
std::atomic<long long> g_live_bytes{0};
// Each allocation carries its size in front of it; 16 bytes keep malloc's alignment.
constexpr size_t kSizeHeader = 16;

void* Allocate(size_t size) noexcept {
  char* base = static_cast<char*>(std::malloc(size + kSizeHeader));
  if (base == nullptr) return nullptr;
  std::memcpy(base, &size, sizeof size);
  g_live_bytes.fetch_add(static_cast<long long>(size), std::memory_order_relaxed);
  return base + kSizeHeader;
}

void Deallocate(void* p) noexcept {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - kSizeHeader;
  size_t size;
  std::memcpy(&size, base, sizeof size);
  g_live_bytes.fetch_sub(static_cast<long long>(size), std::memory_order_relaxed);
  std::free(base);
}

}  // namespace

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return ::operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { Deallocate(p); }
void operator delete[](void* p) noexcept { Deallocate(p); }
void operator delete(void* p, size_t) noexcept { Deallocate(p); }
void operator delete[](void* p, size_t) noexcept { Deallocate(p); }

namespace http {
namespace {

// Has only the bytes given to it so far ("not ready" beyond them), then
// ends once told to.
class PacedSource : public ByteSource {
 public:
  void Give(std::string bytes) { pending_.append(bytes); }
  void End() { ended_ = true; }
  IoResult ReadSome(char* buf, size_t cap) override {
    if (pending_.empty()) return {ended_ ? IoStatus::kEnd : IoStatus::kNotReady, 0};
    size_t n = std::min(cap, pending_.size());
    std::memcpy(buf, pending_.data(), n);
    pending_.erase(0, n);
    return {IoStatus::kBytes, static_cast<int64_t>(n)};
  }

 private:
  std::string pending_;
  bool ended_ = false;
};

// Takes nothing while closed; open, everything, or as many bytes as it is
// allowed. Keeps only the start of what it took.
class StallingSink : public ByteSink {
 public:
  explicit StallingSink(bool open) : room_(open ? INT64_MAX : 0) { start_.reserve(kKept); }
  void Allow(int64_t bytes) { room_ = bytes; }
  bool WriteV(const struct iovec* iov, int count) override {
    for (int i = 0; i < count; ++i) {
      size_t keep = std::min(iov[i].iov_len, kKept - std::min(kKept, start_.size()));
      start_.append(static_cast<const char*>(iov[i].iov_base), keep);
    }
    return true;
  }
  long WriteSome(const struct iovec* iov, int count) override {
    if (room_ == 0) return kNotReady;
    long taken = 0;
    for (int i = 0; i < count && room_ > 0; ++i) {
      struct iovec part = {iov[i].iov_base, std::min<size_t>(iov[i].iov_len, static_cast<size_t>(room_))};
      (void)WriteV(&part, 1);
      room_ -= static_cast<int64_t>(part.iov_len);
      total_ += static_cast<int64_t>(part.iov_len);
      taken += static_cast<long>(part.iov_len);
    }
    return taken;
  }
  int64_t SendFileSome(int fd, int64_t* offset, int64_t count) override {
    if (room_ == 0) return kNotReady;
    int64_t n = ByteSink::SendFileSome(fd, offset, std::min(count, room_));
    if (n > 0) {
      room_ -= n;
      total_ += n;
    }
    return n;
  }
  const std::string& start() const { return start_; }
  int64_t total() const { return total_; }

 private:
  static constexpr size_t kKept = 256;
  int64_t room_;
  int64_t total_ = 0;
  std::string start_;
};

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("hello.txt", "hello\n");
    dir_.Write("big.bin", std::string(1 << 20, 'b'));
    ASSERT_TRUE(router_.Register("/", &files_));
  }

  support::TempDir dir_;
  fileserver::FileService files_{dir_.path()};
  Router router_;
};

// Each phase in which a connection waits for its peer, reached with the
// bytes the peer sent so far: the connection holds a buffer block only for
// bytes it still has to use, and no more heap than its phase needs.
TEST_F(ConnectionTest, ParkedConnectionHoldsOnlyWhatItNeeds) {
  struct Case {
    const char* name;
    std::string sent;
    bool sink_open;
    Connection::Outcome outcome;
    const char* reply_start;  // what the sink has taken by then
    // Heap bytes the parked connection may hold: what the phase needs (the
    // unsent reply, the heads the drain chooses from, the request waiting
    // for its body) and a little bookkeeping.
    long long max_held;
  };
  const Case cases[] = {
      // The reply's head and first 512 body bytes, and the rest as a file range.
      {"download read slowly", "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n", false,
       Connection::Outcome::kWaitWritable, "", 1536},
      // The held reply and a head for each way the drain can end.
      {"body drained before the reply", "POST /hello.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nxxxxxxxxxx",
       true, Connection::Outcome::kParked, "", 1024},
      // Only the body's framing state.
      {"body discarded after the reply",
       "POST /hello.txt HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1000\r\n\r\n", true,
       Connection::Outcome::kParked, "HTTP/1.1 200 OK\r\n", 256},
      // The request and the body bytes so far.
      {"body gathered for the handler", "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nxxxxx", true,
       Connection::Outcome::kParked, "", 1024},
      {"idle between requests", "GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n", true, Connection::Outcome::kParked,
       "HTTP/1.1 200 OK\r\n", 0},
      // The bytes so far stay in the block, and what was parsed of them
      // waits beside it, so that the head goes on where it stopped.
      {"head half sent", "GET /hello.txt HTTP/1.1\r\nHo", true, Connection::Outcome::kParked, "", 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first round leaves the thread's request storage and blocks at
    // hand the way the second finds them.
    for (int round = 0; round < 2; ++round) {
      PacedSource source;
      StallingSink sink(c.sink_open);
      source.Give(c.sent);
      const long long before = g_live_bytes.load();
      Connection connection(source, sink, router_, "127.0.0.1:1");
      ASSERT_EQ(connection.Run(), c.outcome);
      EXPECT_EQ(sink.start().substr(0, std::strlen(c.reply_start)), c.reply_start);
      // A head half sent is kept in the block: those bytes are still needed.
      const bool bytes_waiting = std::string_view(c.name) == "head half sent";
      EXPECT_EQ(connection.HoldsBlock(), bytes_waiting);
      if (round == 1) {
        EXPECT_LE(g_live_bytes.load() - before, c.max_held);
      }
    }
  }
}

// A large page read slowly: what the socket has taken is not kept while
// the rest waits.
TEST_F(ConnectionTest, ReplyWaitingForTheSocketKeepsOnlyItsUnsentPart) {
  for (int i = 0; i < 3000; ++i) {
    char name[160];
    std::snprintf(name, sizeof name, "listing/%05d-%s.txt", i, std::string(100, 'n').c_str());
    dir_.Write(name, "");
  }
  const std::string request = "GET /listing/ HTTP/1.1\r\nHost: x\r\n\r\n";
  int64_t reply_size = 0;
  {
    PacedSource source;
    StallingSink sink(true);
    source.Give(request);
    Connection connection(source, sink, router_, "127.0.0.1:1");
    ASSERT_EQ(connection.Run(), Connection::Outcome::kParked);
    reply_size = sink.total();
  }
  ASSERT_GT(reply_size, 300000);  // 3,000 lines of well over 100 bytes

  PacedSource source;
  StallingSink sink(false);
  source.Give(request);
  Connection connection(source, sink, router_, "127.0.0.1:1");
  // The whole page waits in the writer's queue.
  const long long before = g_live_bytes.load();
  ASSERT_EQ(connection.Run(), Connection::Outcome::kWaitWritable);
  const long long queued = g_live_bytes.load() - before;
  ASSERT_GT(queued, reply_size);
  // The socket takes two thirds of it: well over half the storage goes.
  sink.Allow(reply_size * 2 / 3);
  ASSERT_EQ(connection.Run(), Connection::Outcome::kWaitWritable);
  EXPECT_EQ(sink.start().substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_LE(g_live_bytes.load() - before, queued / 2);
}

// After one huge head, whatever it was made of, the thread's request
// storage is back under its bound; the head is answered as usual.
TEST_F(ConnectionTest, HugeHeadLeavesNoStorageBehind) {
  std::string lines;
  for (int i = 0; i < 43000; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "X-Name-%05d: value\r\n", i);
    lines += line;
  }
  const std::string many_lines = "GET /hello.txt HTTP/1.1\r\nHost: x\r\n" + lines;
  const std::string long_value = "GET /hello.txt HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(900000, 'v') + "\r\n";
  const std::string long_target = "GET /" + std::string(900000, 't') + " HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    const char* name;
    std::string head;
    const char* reply_start;
  };
  const Case cases[] = {
      {"43,000 header lines", many_lines + "\r\n", "HTTP/1.1 200 OK\r\n"},
      {"one long header value", long_value + "\r\n", "HTTP/1.1 200 OK\r\n"},
      {"a long target", long_target + "\r\n", "HTTP/1.1 500 "},  // too long a name for the file system
      {"43,000 lines, then the allowance runs out", many_lines + lines, "HTTP/1.1 431 "},
  };
  // Bytes the thread may keep beyond what a small request left.
  constexpr long long kBound = 64 * 1024;
  auto serve = [this](const std::string& request) {
    PacedSource source;
    StallingSink sink(true);
    {
      Connection connection(source, sink, router_, "127.0.0.1:1");
      source.Give(request);
      source.End();
      while (connection.Run() == Connection::Outcome::kParked) {
      }
    }
    return sink.start();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(serve("GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n").substr(0, 17), "HTTP/1.1 200 OK\r\n");
    const long long before = g_live_bytes.load();
    const std::string reply = serve(c.head);
    EXPECT_EQ(reply.substr(0, std::strlen(c.reply_start)), c.reply_start);
    EXPECT_LT(g_live_bytes.load() - before, kBound);
  }
}

}  // namespace
}  // namespace http
