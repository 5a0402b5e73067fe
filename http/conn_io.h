// Buffered reading from and writing to one connection.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace http {

// Where a connection's bytes come from: a socket in the server, a script of
// byte chunks in tests.
class ByteSource {
 public:
  // What TryReadSome() returns when no byte has arrived yet.
  static constexpr long kNotReady = -3;

  virtual ~ByteSource() = default;
  // ReadSome() returns the number of bytes read (> 0), 0 at end of input, or
  // -1 on a read failure.
  virtual long ReadSome(char* buf, size_t cap) = 0;
  // TryReadSome() is ReadSome() without waiting: kNotReady when nothing has
  // arrived. A source that cannot tell waits instead.
  virtual long TryReadSome(char* buf, size_t cap) { return ReadSome(buf, cap); }
  // Drained() is true when the last read took everything there was (it
  // returned fewer bytes than asked, or kNotReady): bytes that come later,
  // and the end of input, are announced by the connection's readiness.
  // False when unknown.
  virtual bool Drained() const { return false; }
};

// Where a connection's reply bytes go.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // WriteV() writes every byte of the vectors, returns false on a failure.
  [[nodiscard]] virtual bool WriteV(const struct iovec* iov, int count) = 0;
  // SendFile() sends up to `count` bytes of the open file `fd` from its
  // current offset (advancing it). Returns the bytes sent, which is less than
  // `count` when the file ends first, or -1 when a write fails (a read
  // failure of the file ends the transfer early instead). The default copies
  // through a user-space buffer; the socket sink uses the kernel's transfer.
  virtual int64_t SendFile(int fd, int64_t count);
};

// The 4096-byte read buffer of a connection, with the read allowance that
// bounds how many bytes a request head may take from the source.
//
// While parking is allowed, reads do not wait: a read that finds nothing
// yet reports ByteSource::kNotReady, and the bytes buffered so far stay for
// the next attempt. The connection loop allows it only where it can resume
// later from the buffered bytes alone (before a request head is complete).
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

  void AllowParking(bool allow) { parking_ = allow; }
  bool SourceDrained() const { return source_.Drained(); }

  // The bytes buffered and not yet consumed.
  std::string_view Buffered() const {
    return buf_ == nullptr ? std::string_view() : std::string_view(buf_ + start_, end_ - start_);
  }
  size_t BufferedSize() const { return end_ - start_; }
  void Consume(size_t n);

  // Fill() reads once from the source into the free part of the buffer
  // (moving buffered bytes to the front first when needed). Returns the bytes
  // added (> 0), 0 at end of input or when the allowance is used up, -1 on a
  // read failure, -2 when the buffer is already full, and kNotReady when
  // parking is allowed and nothing has arrived.
  long Fill();

  // WaitFor() fills until at least `n` (<= kBufferSize) bytes are buffered.
  // Returns 1 when they are, else the Fill() result that stopped it (0, -1,
  // kNotReady). With nothing buffered it waits without holding a buffer
  // block.
  int WaitFor(size_t n);

  // ReleaseIfEmpty() gives the buffer block back when nothing is buffered.
  void ReleaseIfEmpty();

  // Read() gives up to `cap` bytes: buffered ones first, else one read from
  // the source (directly into `dst` for large reads). Returns the count
  // (> 0), 0 at end of input, -1 on a read failure.
  long Read(char* dst, size_t cap);

 private:
  long ReadSource(char* dst, size_t cap);

  void EnsureBuffer();

  ByteSource& source_;
  int64_t allowance_ = kUnlimited;
  bool parking_ = false;
  size_t start_ = 0;
  size_t end_ = 0;
  char* buf_ = nullptr;  // a BufferPool block while bytes may be buffered
};

// The 4096-byte write buffer of a connection. Once a write fails, every
// later call fails without touching the sink.
class ConnWriter {
 public:
  static constexpr size_t kBufferSize = 4096;

  explicit ConnWriter(ByteSink& sink) : sink_(sink) {}
  ~ConnWriter();
  ConnWriter(const ConnWriter&) = delete;
  ConnWriter& operator=(const ConnWriter&) = delete;

  // Write() buffers the bytes, sending the buffer (together with the bytes,
  // in one vectored write) when they do not fit. False once writing failed.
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
  char* Room(size_t n);
  void Commit(size_t n) { len_ += n; }
  // Flush() sends whatever is buffered. False once writing failed.
  [[nodiscard]] bool Flush();
  // SendFile() flushes, then sends up to `count` bytes of `fd` from its
  // current offset. Returns the bytes sent (short when the file ended), or -1
  // when a write failed.
  int64_t SendFile(int fd, int64_t count);

  bool Failed() const { return failed_; }
  size_t BufferedSize() const { return len_; }

 private:
  bool WriteSlow(std::string_view bytes);

  ByteSink& sink_;
  bool failed_ = false;
  size_t len_ = 0;
  char* buf_ = nullptr;  // a BufferPool block while bytes are buffered
};

}  // namespace http
