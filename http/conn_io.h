// Buffered reading from and writing to one connection.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// How a read of a connection's bytes stopped, and how many it moved.
enum class IoStatus {
  kBytes,     // stopped at the caller's bound, with more to come
  kEnd,       // the input ended
  kFailed,    // a read failed, or the bytes are malformed
  kNotReady,  // the next bytes have not arrived yet
  kFull,      // the read buffer is full already (ConnReader::Fill())
};

struct IoResult {
  IoStatus status;
  int64_t bytes;
};

// Where a connection's bytes come from: a socket in the server, a script of
// byte chunks in tests.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // ReadSome() returns kBytes with the number of bytes read (> 0), kEnd at
  // end of input, or kFailed on a read failure; never kFull.
  virtual IoResult ReadSome(char* buf, size_t cap) = 0;
  // TryReadSome() is ReadSome() without waiting: kNotReady when nothing has
  // arrived. A source that cannot tell waits instead.
  virtual IoResult TryReadSome(char* buf, size_t cap) { return ReadSome(buf, cap); }
  // Drained() is true when the last read took everything there was (it
  // returned fewer bytes than asked, or kNotReady): bytes that come later,
  // and the end of input, are announced by the connection's readiness.
  // False when unknown.
  virtual bool Drained() const { return false; }
};

// Where a connection's reply bytes go.
class ByteSink {
 public:
  // What a write returns when the sink takes no byte now.
  static constexpr long kNotReady = -3;

  virtual ~ByteSink() = default;
  // WriteV() writes every byte of the vectors, returns false on a failure.
  [[nodiscard]] virtual bool WriteV(const struct iovec* iov, int count) = 0;
  // WriteSome() writes what the sink takes now: the bytes written (>= 0),
  // kNotReady when it takes none, or -1 on a failure. The default writes
  // everything through WriteV().
  virtual long WriteSome(const struct iovec* iov, int count);
  // WriteSomeBeforeFile() is WriteSome() for bytes that a file range
  // follows at once: a socket may hold a partly filled packet back for it.
  virtual long WriteSomeBeforeFile(const struct iovec* iov, int count) { return WriteSome(iov, count); }
  // SendFileSome() sends some of the next `count` bytes of the open file
  // `fd`: from `*offset`, which it advances, or with `offset` null from the
  // file's current offset, which it advances. Returns the bytes sent (> 0),
  // 0 when the file ended (or failed to read) first, kNotReady when the
  // sink takes nothing now, or -1 when a write fails. The default copies a
  // step through a user-space buffer; the socket sink uses the kernel's
  // transfer.
  virtual int64_t SendFileSome(int fd, int64_t* offset, int64_t count);
  // CollectWithRoom() is for a sink that collects bytes for a later send:
  // it takes every byte of `iov` and returns `room` writable bytes right
  // after them, for the caller to fill (a small file's body read straight
  // into them) and hand over with CommitRoom(), before any other call.
  // Null, with nothing taken, from a sink that writes at once or has no
  // such room now.
  virtual char* CollectWithRoom(const struct iovec* iov, int count, size_t room) {
    (void)iov;
    (void)count;
    (void)room;
    return nullptr;
  }
  // CommitRoom() adds the first `n` bytes of the room to what is collected.
  virtual void CommitRoom(size_t n) { (void)n; }
};

// The 4096-byte read buffer of a connection, with the read allowance that
// bounds how many bytes a request head may take from the source.
//
// Reads never wait: a read that finds nothing yet reports
// IoStatus::kNotReady, and the bytes buffered so far stay for the next
// attempt, which the connection makes once more bytes are announced.
class ConnReader {
 public:
  static constexpr size_t kBufferSize = 4096;
  static constexpr int64_t kUnlimited = -1;

  explicit ConnReader(ByteSource& source) : source_(source) {}
  ~ConnReader();
  ConnReader(const ConnReader&) = delete;
  ConnReader& operator=(const ConnReader&) = delete;

  // Allowance for the next head; bytes already buffered are not counted.
  void SetAllowance(int64_t bytes) { allowance_ = bytes; }
  void LiftAllowance() { allowance_ = kUnlimited; }
  bool AllowanceUsedUp() const { return allowance_ == 0; }

  bool SourceDrained() const { return source_.Drained(); }
  // The bytes taken from the source so far.
  uint64_t Taken() const { return taken_; }
  // True while the reader holds a buffer block.
  bool HoldsBlock() const { return buf_ != nullptr; }
  // StartRun() marks the start of a connection run, which follows a
  // readiness report; ReadThisRun() tells whether the source was read since.
  void StartRun() { read_this_run_ = false; }
  bool ReadThisRun() const { return read_this_run_; }

  // The bytes buffered and not yet consumed.
  std::string_view Buffered() const {
    return buf_ == nullptr ? std::string_view() : std::string_view(buf_ + start_, end_ - start_);
  }
  size_t BufferedSize() const { return end_ - start_; }
  void Consume(size_t n);

  // Fill() reads once from the source into the free part of the buffer
  // (moving buffered bytes to the front first when needed): kBytes with the
  // bytes added, kEnd at end of input or when the allowance is used up,
  // kFailed, kNotReady when nothing has arrived, kFull when the buffer is
  // already full.
  [[nodiscard]] IoResult Fill();

  // WaitFor() fills until at least `n` (<= kBufferSize) bytes are buffered:
  // kBytes (with the bytes buffered) when they are, else the Fill() result
  // that stopped it (kEnd, kFailed, kNotReady). With nothing buffered it
  // waits without holding a buffer block.
  [[nodiscard]] IoResult WaitFor(size_t n);

  // ReleaseIfEmpty() gives the buffer block back when nothing is buffered.
  void ReleaseIfEmpty();

  // Read() gives up to `cap` bytes: buffered ones first, else one read from
  // the source (directly into `dst` for large reads). kBytes with the count
  // (> 0 unless `cap` is 0), kEnd at end of input, kFailed, or kNotReady
  // when nothing has arrived.
  [[nodiscard]] IoResult Read(char* dst, size_t cap);

 private:
  IoResult ReadSource(char* dst, size_t cap);

  void EnsureBuffer();

  ByteSource& source_;
  int64_t allowance_ = kUnlimited;
  bool read_this_run_ = false;
  uint64_t taken_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
  char* buf_ = nullptr;  // a BufferPool block while bytes may be buffered
};

// The 4096-byte write buffer of a connection, and the queue of what the
// socket has not taken yet.
//
// Writing never waits. Bytes collect in the buffer; when it is full or
// flushed they go to the sink at once, as far as it takes them, and what it
// does not take is queued: bytes as copies, file ranges as a duplicate
// descriptor and a range, so that a reply of any size queues in a few
// hundred bytes. Once something is queued, later bytes queue behind it, so
// the order on the wire is the order of the writes. Pump() sends the queue
// as the sink takes it; the connection calls it again each time the socket
// is reported writable.
//
// While held (Hold()), nothing goes to the sink: everything queues, so that
// bytes can still be put in front of it (PutFirst()) before Release().
//
// Once a write fails, every later call fails without touching the sink, and
// the queue is dropped.
class ConnWriter {
 public:
  static constexpr size_t kBufferSize = 4096;
  // What Pump() did. kHeld is not kNotReady: a held writer sends nothing
  // whatever the socket does, so its caller must not wait for the socket
  // to become writable.
  enum class Pumped {
    kDone,      // everything went to the sink
    kNotReady,  // the sink takes no more now: wait until it is writable
    kFailed,    // a write failed
    kHeld,      // held: nothing goes before Release()
    kYield,     // the run's budget is spent and more is queued: call again
                // in a later run (nothing is lost)
  };
  static constexpr int64_t kNoBudget = INT64_MAX;

  explicit ConnWriter(ByteSink& sink) : sink_(sink) {}
  ~ConnWriter();
  ConnWriter(const ConnWriter&) = delete;
  ConnWriter& operator=(const ConnWriter&) = delete;

  // Write() buffers the bytes; when they do not fit, the buffer and the
  // bytes leave together (to the sink, else the queue). False once writing
  // failed.
  [[nodiscard]] bool Write(std::string_view bytes) {
    if (buf_ != nullptr && !failed_ && len_ + bytes.size() <= kBufferSize) {
      std::memcpy(buf_ + len_, bytes.data(), bytes.size());
      len_ += bytes.size();
      return true;
    }
    return WriteSlow(bytes);
  }
  // Room() gives `n` free bytes at the end of the buffer to fill and then
  // Commit(), or null when they do not fit (or writing failed): the caller
  // then uses Write().
  char* Room(size_t n) {
    if (buf_ != nullptr && !failed_ && len_ + n <= kBufferSize) return buf_ + len_;
    return RoomSlow(n);
  }
  void Commit(size_t n) { len_ += n; }
  // BodyRoom() gives `n` writable bytes in the place the next bytes leave
  // from, so that a small body is read there and copied no more: the
  // sink's collected bytes when it collects (what is buffered goes there
  // first), else the end of the buffer. Null when the bytes could not
  // leave from there (held, something queued, writing failed) or do not
  // fit: the caller then uses Write(). The caller fills what it can and
  // passes the count to CommitBody() before any other call.
  char* BodyRoom(size_t n);
  void CommitBody(size_t n);
  // Flush() passes on whatever is buffered (to the sink, else the queue)
  // and gives the buffer block back. False once writing failed.
  [[nodiscard]] bool Flush();
  // SendFile() flushes, then sends or queues `count` bytes of the open file
  // `fd` from `offset` (-1: from its current offset, which then moves past
  // what went at once). Returns the bytes taken: `count`, or fewer when the
  // file ended during an immediate send; -1 once writing failed. A queued
  // range that finds the file shorter later marks the writer cut short.
  int64_t SendFile(int fd, int64_t offset, int64_t count);

  // Pump() sends the buffer and the queue until all is sent (kDone), the
  // sink takes no more (kNotReady), a write fails (kFailed) or the run's
  // budget is spent (kYield); a held writer sends nothing (kHeld).
  Pumped Pump();
  // StartRun() gives the writer a budget of file bytes for one run of its
  // connection: SendFile() queues what goes beyond it instead of sending
  // it at once, and Pump() yields once it is spent, so that one long,
  // fast transfer does not hold its thread for the whole file. Without a
  // call, the budget is kNoBudget.
  void StartRun(int64_t budget) { run_left_ = budget; }
  // True when nothing is buffered or queued.
  bool Empty() const { return len_ == 0 && QueueEmpty(); }

  void Hold() { held_ = true; }
  // TakeHeld() removes and returns the bytes written while held (there
  // must be no file range among them).
  std::string TakeHeld();
  // PutFirst() queues `bytes` in front of everything held; Release() lets
  // the queue go to the sink again (with the next Pump()).
  void PutFirst(std::string bytes);
  void Release() { held_ = false; }
  bool Held() const { return held_; }

  bool Failed() const { return failed_; }
  // True when a queued file range ended early: the reply is shorter than
  // announced, and the rest of the queue was dropped.
  bool CutShort() const { return cut_short_; }
  size_t BufferedSize() const { return len_; }
  bool HoldsBlock() const { return buf_ != nullptr; }

 private:
  struct Segment {
    std::string bytes;  // when file < 0
    int file = -1;      // an owned duplicate descriptor
    int64_t offset = -1;  // -1: the file's current offset
    int64_t length = 0;
  };

  // What the sink has not taken yet: segments from `head` on.
  struct Queue {
    std::vector<Segment> segments;
    size_t head = 0;
  };

  bool WriteSlow(std::string_view bytes);
  char* RoomSlow(size_t n);
  bool FlushBuffer(bool file_follows);
  bool QueueEmpty() const { return queue_ == nullptr; }
  Queue& Queued();
  // Sends `iov` now if nothing is queued and not held; queues what the sink
  // does not take. False when a write failed.
  bool SendOrQueue(struct iovec* iov, int count, bool file_follows = false);
  void QueueBytes(std::string_view bytes);
  void DropQueue();
  void Fail();

  ByteSink& sink_;
  bool failed_ = false;
  bool held_ = false;
  bool cut_short_ = false;
  bool room_in_sink_ = false;  // BodyRoom() gave room in the sink
  int64_t run_left_ = kNoBudget;  // file bytes this run may still send
  size_t len_ = 0;
  char* buf_ = nullptr;  // a BufferPool block while bytes are buffered
  std::unique_ptr<Queue> queue_;  // only while something is queued
};

}  // namespace http
