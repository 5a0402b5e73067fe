// The inbox of a connection's receive on a ring: its table as sequences of
// events and what the connection's source reads after them, a delivery
// that finds no memory, and the hand-over between a reaping thread and the
// running one.
#include "http/recv_inbox.h"

#include <gtest/gtest.h>

#include "http/socket_io.h"

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace http {
namespace {

constexpr uint32_t kGen = 9;

// One step: an event, or a read of up to `cap` bytes with what it gives.
struct Step {
  enum Kind { kOpen, kDeliver, kEnd, kFail, kRead, kClose } kind;
  uint32_t gen = kGen;
  std::string bytes;  // delivered, or expected from a read
  size_t cap = 0;
  IoStatus status = IoStatus::kBytes;  // expected from a read
  bool drained = false;                // expected after a read
  bool holds = false;                  // expected after the step: a block held
};

Step Open(uint32_t gen = kGen) { return {Step::kOpen, gen, "", 0, IoStatus::kBytes, false, false}; }
Step Deliver(std::string bytes, uint32_t gen = kGen) {
  return {Step::kDeliver, gen, std::move(bytes), 0, IoStatus::kBytes, false, true};
}
Step DeliverDropped(std::string bytes, uint32_t gen, bool holds = false) {
  return {Step::kDeliver, gen, std::move(bytes), 0, IoStatus::kBytes, false, holds};
}
Step Mark(Step::Kind kind, uint32_t gen = kGen, bool holds = false) {
  return {kind, gen, "", 0, IoStatus::kBytes, false, holds};
}
Step Read(size_t cap, std::string bytes, bool drained, bool holds = false) {
  return {Step::kRead, kGen, std::move(bytes), cap, IoStatus::kBytes, drained, holds};
}
Step ReadStatus(IoStatus status, bool holds = false) { return {Step::kRead, kGen, "", 16, status, true, holds}; }
Step Close(uint32_t gen = kGen) { return {Step::kClose, gen, "", 0, IoStatus::kBytes, false, false}; }

TEST(RecvInboxTest, Table) {
  struct Row {
    const char* name;
    std::vector<Step> steps;
  };
  const Row rows[] = {
      {"bytes read in their order, the block freed once empty",
       {Open(), Deliver("GET / "), Deliver("HTTP/1.1\r\n"), Read(4, "GET ", false, true), Read(64, "/ HTTP/1.1\r\n", true),
        ReadStatus(IoStatus::kNotReady)}},
      {"nothing yet: not ready, drained", {Open(), ReadStatus(IoStatus::kNotReady)}},
      {"the end after the bytes before it",
       {Open(), Deliver("ab"), Mark(Step::kEnd, kGen, true), Read(1, "a", false, true), Read(8, "b", true),
        ReadStatus(IoStatus::kEnd), ReadStatus(IoStatus::kEnd)}},
      {"a failure after the bytes before it",
       {Open(), Deliver("ab"), Mark(Step::kFail, kGen, true), Read(8, "ab", true), ReadStatus(IoStatus::kFailed)}},
      {"an end after a failure stays a failure",
       {Open(), Mark(Step::kFail), Mark(Step::kEnd), ReadStatus(IoStatus::kFailed)}},
      {"bytes of an ended connection are dropped",
       {Open(), Deliver("x"), Close(), DeliverDropped("late", kGen), Mark(Step::kEnd), Open(kGen + 1),
        ReadStatus(IoStatus::kNotReady)}},
      {"bytes of an earlier generation are dropped",
       {Open(kGen + 1), DeliverDropped("old", kGen), Mark(Step::kEnd, kGen), ReadStatus(IoStatus::kNotReady)}},
      {"a close of another generation changes nothing",
       {Open(), Deliver("x"), {Step::kClose, kGen - 1, "", 0, IoStatus::kBytes, false, true}, Read(8, "x", true)}},
      {"never opened: everything dropped", {DeliverDropped("x", kGen), ReadStatus(IoStatus::kNotReady)}},
      {"bytes beyond the first block, read after a partial read",
       {Open(), Deliver(std::string(500, 'a')), Read(300, std::string(300, 'a'), false, true),
        Deliver(std::string(400, 'b')), Read(1000, std::string(200, 'a') + std::string(400, 'b'), true)}},
      {"larger than a receive buffer",
       {Open(), Deliver(std::string(4096, 'c')), Deliver(std::string(4096, 'd')),
        Read(8192, std::string(4096, 'c') + std::string(4096, 'd'), false), ReadStatus(IoStatus::kNotReady)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecvInbox inbox;
    SocketSource source(-1, &inbox);
    size_t held = 0;
    for (size_t i = 0; i < row.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = row.steps[i];
      switch (step.kind) {
        case Step::kOpen:
          inbox.Open(step.gen);
          held = 0;
          break;
        case Step::kDeliver:
          if (inbox.Deliver(step.gen, step.bytes.data(), step.bytes.size())) held += step.bytes.size();
          break;
        case Step::kEnd:
          inbox.End(step.gen);
          break;
        case Step::kFail:
          inbox.Fail(step.gen);
          break;
        case Step::kClose:
          inbox.Close(step.gen);
          if (step.gen == kGen) held = 0;
          break;
        case Step::kRead: {
          std::string got(step.cap, '\0');
          const IoResult r = source.TryReadSome(got.data(), got.size());
          EXPECT_EQ(r.status, step.status);
          if (r.status == IoStatus::kBytes) {
            got.resize(static_cast<size_t>(r.bytes));
            EXPECT_EQ(got, step.bytes);
            held -= got.size();
          }
          EXPECT_EQ(source.Drained(), step.drained);
          break;
        }
      }
      EXPECT_EQ(inbox.HoldsBlock(), step.holds);
      EXPECT_EQ(inbox.Held(), held);
    }
  }
}

// Blocks from a heap that gives none larger than `largest` bytes: a
// delivery that needs a larger block finds no memory.
struct ScarceMemory {
  static inline size_t largest = 0;
  static void* Allocate(size_t n) { return n > largest ? nullptr : std::malloc(n); }
  static void Free(void* p) { std::free(p); }
};

// A delivery that finds no memory is a gap in the stream: the connection
// reads every byte from before it, then the failure, and no byte from
// after it, whether a later delivery would fit in the block held or in a
// new one.
TEST(RecvInboxTest, NoMemoryIsAGapNothingIsReadAcross) {
  using Inbox = BasicRecvInbox<ScarceMemory>;
  constexpr size_t kHeader = 12;  // a block's own fields
  struct Event {
    enum Kind { kDeliver, kEnd, kRead } kind;
    std::string bytes;      // delivered, or expected from a read
    bool accepted = false;  // kDeliver: expected result
    Inbox::Mark mark = Inbox::Mark::kNone;  // kRead of nothing: expected mark
  };
  auto deliver = [](std::string bytes, bool accepted) {
    return Event{Event::kDeliver, std::move(bytes), accepted, Inbox::Mark::kNone};
  };
  auto read = [](std::string bytes) { return Event{Event::kRead, std::move(bytes), false, Inbox::Mark::kNone}; };
  const Event failed{Event::kRead, "", false, Inbox::Mark::kFailed};
  const Event end{Event::kEnd, "", false, Inbox::Mark::kNone};
  struct Row {
    const char* name;
    size_t largest;  // bytes of the largest block the heap gives
    std::vector<Event> events;
  };
  const std::string a(500, 'a');
  const std::string b(100, 'b');
  const std::string c(2000, 'c');
  const Row rows[] = {
      {"no block at all: the failure, then nothing", 0,
       {deliver("GET / HTTP/1.1\r\n", false), deliver("\r\n", false), end, failed, failed}},
      {"later bytes that fit in the block held are refused", kHeader + 1024,
       {deliver(a, true), deliver(b, true), deliver(c, false), deliver("d", false), end, read(a + b), failed}},
      {"later bytes are refused after the reader emptied the block", kHeader + 1024,
       {deliver(a, true), deliver(c, false), read(a), deliver("d", false), failed, deliver("e", false), failed}},
      {"read in parts: every byte before the gap, then the failure", kHeader + 512,
       {deliver(a, true), read(a.substr(0, 200)), deliver(c, false), deliver("x", false), read(a.substr(200)),
        failed}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScarceMemory::largest = row.largest;
    Inbox inbox;
    inbox.Open(kGen);
    for (size_t i = 0; i < row.events.size(); ++i) {
      SCOPED_TRACE("event " + std::to_string(i));
      const Event& event = row.events[i];
      switch (event.kind) {
        case Event::kDeliver:
          EXPECT_EQ(inbox.Deliver(kGen, event.bytes.data(), event.bytes.size()), event.accepted);
          break;
        case Event::kEnd:
          inbox.End(kGen);
          break;
        case Event::kRead: {
          std::string got(event.bytes.empty() ? 16 : event.bytes.size(), '\0');
          const Inbox::Taken taken = inbox.Take(got.data(), got.size());
          got.resize(taken.bytes);
          EXPECT_EQ(got, event.bytes);
          if (taken.bytes == 0) {
            EXPECT_EQ(taken.mark, event.mark);
          }
          break;
        }
      }
    }
  }
}

// Once the peer has ended, a read that took everything does not count as
// drained: the end may wait behind it, unannounced.
TEST(RecvInboxTest, PeerClosedIsNeverDrained) {
  RecvInbox inbox;
  SocketSource source(-1, &inbox);
  inbox.Open(kGen);
  ASSERT_TRUE(inbox.Deliver(kGen, "ab", 2));
  source.NotePeerClosed();
  char buf[8];
  EXPECT_EQ(source.TryReadSome(buf, sizeof buf).bytes, 2);
  EXPECT_FALSE(source.Drained());
}

// A reaper delivers numbered bytes while the runner reads: every byte
// arrives once, in order (run under ThreadSanitizer too).
TEST(RecvInboxTest, HandOverBetweenThreadsKeepsOrder) {
  RecvInbox inbox;
  inbox.Open(kGen);
  constexpr int kChunks = 20000;
  std::thread reaper([&] {
    for (int i = 0; i < kChunks; ++i) {
      char chunk[7];
      for (int j = 0; j < 7; ++j) chunk[j] = static_cast<char>((i * 7 + j) % 251);
      ASSERT_TRUE(inbox.Deliver(kGen, chunk, sizeof chunk));
    }
    inbox.End(kGen);
  });
  SocketSource source(-1, &inbox);
  long next = 0;
  bool ended = false;
  while (!ended) {
    char buf[61];
    const IoResult r = source.TryReadSome(buf, sizeof buf);
    if (r.status == IoStatus::kEnd) ended = true;
    if (r.status == IoStatus::kNotReady) std::this_thread::yield();
    for (int64_t k = 0; k < (r.status == IoStatus::kBytes ? r.bytes : 0); ++k, ++next) {
      ASSERT_EQ(buf[k], static_cast<char>(next % 251)) << "byte " << next;
    }
  }
  reaper.join();
  EXPECT_EQ(next, long{kChunks} * 7);
  EXPECT_FALSE(inbox.HoldsBlock());
}

}  // namespace
}  // namespace http
