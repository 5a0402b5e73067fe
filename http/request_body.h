// Decoding of request bodies: a declared length or the chunked coding
// (RFC 9112 section 7.1), read from the connection's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "http/conn_io.h"

namespace http {

class RequestBody {
 public:
  RequestBody() = default;
  // `declared` is -1 for chunked, 0 for no body, else the byte count.
  RequestBody(ConnReader* reader, int64_t declared);

  // What Read() returns when the next bytes have not arrived yet; the body
  // stands where it stood, and a later Read() continues it.
  static constexpr long kNotReady = -3;

  // Read() gives decoded body bytes: the count (> 0), 0 at the body's end,
  // kNotReady, or -1 on a failure (connection ended early, read failure,
  // malformed chunked coding, or a read after Close()).
  long Read(char* dst, size_t cap);

  // True once the end of the body has been reached (always for no body).
  bool AtEnd() const { return state_ == State::kDone; }
  bool HasBody() const { return declared_ != 0; }
  int64_t Declared() const { return declared_; }
  // Bytes of a declared-length body not yet read; -1 for chunked.
  int64_t Remaining() const { return declared_ < 0 ? -1 : remaining_; }
  // After Close() every Read() fails.
  void Close() { closed_ = true; }
  bool Closed() const { return closed_; }

  // Discard() reads and drops up to `limit` decoded bytes. Returns the
  // bytes dropped and why it stopped: kEnd at the body's end (also when
  // that is right at `limit`), kBytes at `limit` before the end, kFailed
  // when a read failed, kNotReady when the next bytes have not arrived.
  [[nodiscard]] IoResult Discard(int64_t limit);

 private:
  enum class State { kData, kChunkLine, kChunkData, kChunkDataEnd, kTrailer, kDone, kFailed };
  enum class Step { kOk, kFailed, kNotReady };

  long ReadFixed(char* dst, size_t cap);
  long ReadChunked(char* dst, size_t cap);
  Step ReadChunkLine();
  Step ReadChunkDataEnd();
  Step ReadTrailer();
  static Step Filled(IoStatus fill_status);
  // Takes the framing after a chunk's data as far as it is already buffered.
  void AdvanceBuffered();

  ConnReader* reader_ = nullptr;
  int64_t declared_ = 0;
  int64_t remaining_ = 0;   // bytes of a declared length left
  int64_t excess_ = 0;      // chunked overhead guard
  uint64_t chunk_left_ = 0;  // bytes left in the current chunk (up to 16 hex digits)
  bool closed_ = false;
  State state_ = State::kDone;
};

}  // namespace http
