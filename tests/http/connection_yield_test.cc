// A long reply to a fast peer does not hold its thread for the whole
// transfer: a run of the connection sends about its budget of the file and
// yields, and the next runs go on where it stopped, byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "http/connection.h"
#include "http/response.h"
#include "tests/support/scripted_source.h"
#include "tests/support/test_server.h"

namespace http {
namespace {

// Takes every byte offered, at once: a peer that reads as fast as the
// server sends. Counts the file bytes each run sent.
class GreedySink : public ByteSink {
 public:
  bool WriteV(const struct iovec* iov, int count) override { return WriteSome(iov, count) >= 0; }
  long WriteSome(const struct iovec* iov, int count) override {
    long taken = 0;
    for (int i = 0; i < count; ++i) {
      bytes.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
      taken += static_cast<long>(iov[i].iov_len);
    }
    return taken;
  }
  int64_t SendFileSome(int fd, int64_t* offset, int64_t count) override {
    std::string chunk(static_cast<size_t>(std::min<int64_t>(count, 1 << 16)), '\0');
    ssize_t n = offset != nullptr ? ::pread(fd, chunk.data(), chunk.size(), *offset)
                                  : ::read(fd, chunk.data(), chunk.size());
    if (n <= 0) return 0;
    if (offset != nullptr) *offset += n;
    bytes.append(chunk.data(), static_cast<size_t>(n));
    file_bytes += n;
    return n;
  }
  std::string bytes;
  int64_t file_bytes = 0;
};

class FileBody : public BodySource {
 public:
  explicit FileBody(int fd) : fd_(fd) {}
  long Read(char* dst, size_t cap) override { return static_cast<long>(::read(fd_, dst, cap)); }
  int FileDescriptor() const override { return fd_; }

 private:
  int fd_;
};

// Sends the file at `path` whole, with its length declared.
class FileHandler : public Handler {
 public:
  FileHandler(std::string path, int64_t size) : path_(std::move(path)), size_(size) {}
  void Serve(Response& response, HttpRequest&) override {
    const int fd = ::open(path_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    FileBody body(fd);
    response.Headers().Set("Content-Length", std::to_string(size_));
    EXPECT_EQ(response.Copy(body, size_), size_);
    ::close(fd);
  }

 private:
  std::string path_;
  int64_t size_;
};

TEST(ConnectionYieldTest, LongReplyYieldsAfterEachBudgetAndLosesNothing) {
  struct Case {
    std::string description;
    int64_t size;
    int yields;  // runs that end in kYield before the one that finishes
  };
  constexpr int64_t kBudget = Connection::kRunBudget;
  const Case cases[] = {
      {"within one budget", kBudget / 2, 0},
      {"three budgets and a bit", 3 * kBudget + 1000, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    support::TempDir dir;
    std::string contents(static_cast<size_t>(c.size), '\0');
    for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>('a' + i % 23);
    FileHandler handler(dir.Write("big", contents), c.size);
    support::ScriptedSource source({"GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}, support::End::kEof);
    GreedySink sink;
    Connection connection(source, sink, handler, "peer");

    std::vector<Connection::Outcome> outcomes;
    std::vector<int64_t> per_run;
    for (int runs = 0; runs < 100; ++runs) {
      const int64_t before = sink.file_bytes;
      outcomes.push_back(connection.Run());
      per_run.push_back(sink.file_bytes - before);
      if (outcomes.back() != Connection::Outcome::kYield) break;
    }
    ASSERT_EQ(outcomes.size(), static_cast<size_t>(c.yields + 1));
    EXPECT_EQ(outcomes.back(), Connection::Outcome::kClose);
    for (size_t i = 0; i < per_run.size(); ++i) EXPECT_LE(per_run[i], kBudget) << "run " << i;
    const size_t body_at = sink.bytes.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    EXPECT_EQ(sink.bytes.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_TRUE(sink.bytes.substr(body_at + 4) == contents) << "the body differs from the file";
  }
}

}  // namespace
}  // namespace http
