// The connection's read buffer against sources that end, fail or have
// nothing yet; its write buffer and queue against sinks that take replies
// in pieces, as a socket whose peer reads slowly does.
#include "http/conn_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/test_server.h"

namespace http {
namespace {

// Answers each read with the next step of a script: bytes (as many as fit),
// or a bare source status (end, failure, not ready).
class StepSource : public ByteSource {
 public:
  struct Step {
    std::string bytes;
    IoStatus result = IoStatus::kEnd;
  };
  explicit StepSource(std::vector<Step> steps) : steps_(std::move(steps)) {}
  IoResult ReadSome(char* buf, size_t cap) override {
    if (next_ == steps_.size()) return {IoStatus::kEnd, 0};
    Step& step = steps_[next_];
    if (step.bytes.empty()) {
      ++next_;
      return {step.result, 0};
    }
    size_t n = std::min(cap, step.bytes.size());
    std::memcpy(buf, step.bytes.data(), n);
    step.bytes.erase(0, n);
    if (step.bytes.empty()) ++next_;
    return {IoStatus::kBytes, static_cast<int64_t>(n)};
  }

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
};

std::string Text(IoResult r) {
  switch (r.status) {
    case IoStatus::kBytes: return "bytes " + std::to_string(r.bytes);
    case IoStatus::kEnd: return "end";
    case IoStatus::kFailed: return "failed";
    case IoStatus::kNotReady: return "not ready";
    case IoStatus::kFull: return "full";
  }
  return "?";
}

// Each reader call reports how it stopped as one status: what the source
// said, the allowance, or a buffer that is full already.
TEST(ConnReaderTest, EveryCallSaysHowItStopped) {
  using Step = StepSource::Step;
  const std::string kFullBuffer(ConnReader::kBufferSize, 'f');
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int64_t allowance;
    std::vector<std::string> want;  // Fill(), Fill(), WaitFor(8), Read(16 bytes)
  };
  const Case kCases[] = {
      {"bytes then end", {{"abc"}, {"defgh"}}, ConnReader::kUnlimited,
       {"bytes 3", "bytes 5", "bytes 8", "bytes 8"}},
      {"not ready, then failure", {{"", IoStatus::kNotReady}, {"ab"}, {"", IoStatus::kFailed}}, ConnReader::kUnlimited,
       {"not ready", "bytes 2", "failed", "bytes 2"}},
      {"end before enough", {{"abcd"}}, ConnReader::kUnlimited, {"bytes 4", "end", "end", "bytes 4"}},
      {"allowance used up reads as the end", {{"abcdefghij"}}, 6, {"bytes 6", "end", "end", "bytes 6"}},
      {"full buffer", {{kFullBuffer}, {"x"}}, ConnReader::kUnlimited,
       {"bytes 4096", "full", "bytes 4096", "bytes 16"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StepSource source(c.steps);
    ConnReader reader(source);
    reader.SetAllowance(c.allowance);
    std::vector<std::string> got;
    got.push_back(Text(reader.Fill()));
    got.push_back(Text(reader.Fill()));
    got.push_back(Text(reader.WaitFor(8)));
    char buf[16];
    got.push_back(Text(reader.Read(buf, sizeof buf)));
    EXPECT_EQ(got, c.want);
  }
}

// Takes at most `piece` bytes per call and answers "not ready" to every
// other call; fails every call from `fail_after` bytes on.
class SlowSink : public ByteSink {
 public:
  SlowSink(size_t piece, size_t fail_after = SIZE_MAX) : piece_(piece), fail_after_(fail_after) {}

  bool WriteV(const struct iovec*, int) override { return false; }  // never used by the writer

  long WriteSome(const struct iovec* iov, int count) override {
    if (Refuses()) return kNotReady;
    if (bytes.size() >= fail_after_) return -1;
    size_t room = piece_;
    long taken = 0;
    for (int i = 0; i < count && room > 0; ++i) {
      size_t n = std::min(room, iov[i].iov_len);
      bytes.append(static_cast<const char*>(iov[i].iov_base), n);
      room -= n;
      taken += static_cast<long>(n);
    }
    return taken;
  }

  int64_t SendFileSome(int fd, int64_t* offset, int64_t count) override {
    if (Refuses()) return kNotReady;
    if (bytes.size() >= fail_after_) return -1;
    std::string chunk(std::min<size_t>(piece_, static_cast<size_t>(count)), '\0');
    ssize_t n = offset != nullptr ? ::pread(fd, chunk.data(), chunk.size(), *offset)
                                  : ::read(fd, chunk.data(), chunk.size());
    if (n <= 0) return 0;
    bytes.append(chunk.data(), static_cast<size_t>(n));
    if (offset != nullptr) *offset += n;
    return n;
  }

  std::string bytes;
  int not_ready = 0;

 private:
  bool Refuses() {
    refuse_ = !refuse_;
    if (refuse_) ++not_ready;
    return refuse_;
  }

  size_t piece_;
  size_t fail_after_;
  bool refuse_ = false;
};

ConnWriter::Pumped PumpAll(ConnWriter& writer) {
  ConnWriter::Pumped pumped;
  int rounds = 0;
  while ((pumped = writer.Pump()) == ConnWriter::Pumped::kNotReady && ++rounds < 1000000) {
  }
  return pumped;
}

class ConnWriterTest : public testing::Test {
 protected:
  ConnWriterTest() {
    for (int i = 0; i < 10000; ++i) content_.push_back(static_cast<char>('a' + i % 26));
    path_ = dir_.Write("f.bin", content_);
  }
  int Open() { return ::open(path_.c_str(), O_RDONLY | O_CLOEXEC); }

  support::TempDir dir_;
  std::string path_;
  std::string content_;
};

// Bytes and file ranges leave in the order written, whatever the sink takes
// at a time; the caller may close its file at once.
TEST_F(ConnWriterTest, BytesAndFileRangesKeepTheirOrder) {
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 30}) {
    SCOPED_TRACE(piece);
    SlowSink sink(piece);
    const int descriptors = support::OpenDescriptorCount();
    std::string want;
    {
      ConnWriter writer(sink);
      ASSERT_TRUE(writer.Write("head\r\n"));
      want += "head\r\n";
      std::string big(10000, 'x');
      ASSERT_TRUE(writer.Write(big));
      want += big;
      int fd = Open();
      ASSERT_GE(fd, 0);
      char skip[100];
      ASSERT_EQ(::read(fd, skip, sizeof skip), 100);  // the range starts at the current offset
      EXPECT_EQ(writer.SendFile(fd, -1, 5000), 5000);
      want += content_.substr(100, 5000);
      ASSERT_TRUE(writer.Write("--"));
      want += "--";
      EXPECT_EQ(writer.SendFile(fd, 10, 20), 20);
      want += content_.substr(10, 20);
      ::close(fd);
      ASSERT_TRUE(writer.Write("end"));
      want += "end";
      ASSERT_TRUE(writer.Flush());
      EXPECT_EQ(PumpAll(writer), ConnWriter::Pumped::kDone);
      EXPECT_TRUE(writer.Empty());
      EXPECT_FALSE(writer.CutShort());
    }
    EXPECT_EQ(sink.bytes, want);
    EXPECT_GT(sink.not_ready, 0);
    EXPECT_EQ(support::OpenDescriptorCount(), descriptors);
  }
}

// Buffered bytes that a file range follows at once are written as such (a
// socket holds a partly filled packet back for the range); a plain flush,
// or bytes that no range follows, are not.
TEST_F(ConnWriterTest, BytesAheadOfAFileRangeAreWrittenAsSuch) {
  class MarkingSink : public ByteSink {
   public:
    bool WriteV(const struct iovec*, int) override { return false; }
    long WriteSome(const struct iovec* iov, int count) override { return Take(iov, count, "[plain:"); }
    long WriteSomeBeforeFile(const struct iovec* iov, int count) override {
      return Take(iov, count, "[before file:");
    }
    int64_t SendFileSome(int fd, int64_t* offset, int64_t count) override {
      std::string chunk(static_cast<size_t>(count), '\0');
      ssize_t n = ::pread(fd, chunk.data(), chunk.size(), *offset);
      if (n <= 0) return 0;
      log += "[file:" + chunk.substr(0, static_cast<size_t>(n)) + "]";
      *offset += n;
      return n;
    }
    std::string log;

   private:
    long Take(const struct iovec* iov, int count, const char* kind) {
      log += kind;
      long taken = 0;
      for (int i = 0; i < count; ++i) {
        log.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
        taken += static_cast<long>(iov[i].iov_len);
      }
      log += "]";
      return taken;
    }
  };
  MarkingSink sink;
  ConnWriter writer(sink);
  int fd = Open();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(writer.Write("head"));
  EXPECT_EQ(writer.SendFile(fd, 0, 3), 3);
  ASSERT_TRUE(writer.Write("tail"));
  ASSERT_TRUE(writer.Flush());
  ASSERT_TRUE(writer.Write("empty range"));
  EXPECT_EQ(writer.SendFile(fd, 0, 0), 0);
  ::close(fd);
  EXPECT_EQ(sink.log, "[before file:head][file:abc][plain:tail][plain:empty range]");
}

// A queued range that finds the file shorter ends the reply there: nothing
// queued after it goes out.
TEST_F(ConnWriterTest, FileShorterThanItsQueuedRangeCutsTheReplyShort) {
  SlowSink sink(1000);
  ConnWriter writer(sink);
  int fd = Open();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(writer.Write("head"));
  ASSERT_TRUE(writer.Flush());  // refused: the head queues, and the range behind it
  EXPECT_EQ(writer.SendFile(fd, 9000, 5000), 5000);
  ::close(fd);
  ASSERT_TRUE(writer.Write("after"));
  ASSERT_TRUE(writer.Flush());
  EXPECT_EQ(PumpAll(writer), ConnWriter::Pumped::kDone);
  EXPECT_TRUE(writer.CutShort());
  EXPECT_EQ(sink.bytes, "head" + content_.substr(9000));
}

// While held nothing reaches the sink, and bytes can still go in front.
TEST_F(ConnWriterTest, HeldBytesWaitAndCanBePrecededByAHead) {
  SlowSink sink(3);
  ConnWriter writer(sink);
  writer.Hold();
  ASSERT_TRUE(writer.Write("draft"));
  EXPECT_EQ(writer.TakeHeld(), "draft");
  ASSERT_TRUE(writer.Write(std::string(5000, 'b')));
  int fd = Open();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(writer.SendFile(fd, 0, 26), 26);
  ::close(fd);
  ASSERT_TRUE(writer.Flush());
  EXPECT_EQ(writer.Pump(), ConnWriter::Pumped::kHeld);  // not a wait for the socket
  EXPECT_EQ(sink.bytes, "");
  writer.PutFirst("HEAD");
  writer.Release();
  EXPECT_EQ(PumpAll(writer), ConnWriter::Pumped::kDone);
  EXPECT_EQ(sink.bytes, "HEAD" + std::string(5000, 'b') + content_.substr(0, 26));
}

// A failed write drops the queue and gives its files back; later calls fail
// without touching the sink.
TEST_F(ConnWriterTest, FailedWriteDropsTheQueue) {
  SlowSink sink(100, 150);
  const int descriptors = support::OpenDescriptorCount();
  {
    ConnWriter writer(sink);
    ASSERT_TRUE(writer.Write(std::string(5000, 'b')));
    int fd = Open();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(writer.SendFile(fd, 0, 1000), 1000);
    ::close(fd);
    EXPECT_EQ(PumpAll(writer), ConnWriter::Pumped::kFailed);
    EXPECT_TRUE(writer.Failed());
    EXPECT_EQ(support::OpenDescriptorCount(), descriptors);
    const size_t sent = sink.bytes.size();
    EXPECT_FALSE(writer.Write(std::string(5000, 'c')));
    EXPECT_FALSE(writer.Flush());
    EXPECT_EQ(sink.bytes.size(), sent);
  }
}

}  // namespace
}  // namespace http
