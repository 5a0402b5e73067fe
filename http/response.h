// Response writing: status line, header block, framing, HEAD handling,
// "100 Continue", and the plain-text error reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "http/conn_io.h"
#include "http/headers.h"
#include "http/request.h"
#include "http/status.h"

namespace http {

// A source of body bytes for Response::Copy.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Read() returns the count (> 0), 0 at the end, -1 on a failure.
  virtual long Read(char* dst, size_t cap) = 0;
  // A file descriptor whose current offset is where Read() would continue,
  // or -1. A file lets the kernel transfer the bytes to the socket.
  virtual int FileDescriptor() const { return -1; }
  // QueueRest() hands the next `count` bytes to `writer` as bytes and file
  // ranges instead of through Read(), so that none of them has to be held
  // in memory while the socket takes them. Returns the bytes handed over,
  // or -1 when the source cannot do that (it is then copied through
  // Read()).
  virtual int64_t QueueRest(ConnWriter& writer, int64_t count) {
    (void)writer;
    (void)count;
    return -1;
  }
};

// The request body bytes a handler asked to have read before it runs
// (Handler::BodyBytesWanted): the handler's body reads are served from
// here, without waiting.
struct GatheredBody {
  enum class End {
    kEnded,   // the body ended within the bytes
    kFailed,  // reading it failed
    kMore,    // the bytes asked for were read and the body goes on
  };
  std::string bytes;
  size_t taken = 0;  // by the handler's reads so far
  End end = End::kEnded;
  bool continue_sent = false;  // "100 Continue" went out before the reading
};

// What becomes of a leftover request body that the reply's head had to
// wait for (Response::TakeDeferredHead).
enum class DrainOutcome { kEnded, kFailed, kTooLarge };

// A reply whose head waits for the leftover request body: the head for
// each way the drain can end, and how far it has come.
struct DeferredHead {
  std::string heads[3];  // indexed by DrainOutcome
  int64_t drained = 0;   // bytes dropped before the wait
};

enum class WriteStatus { kOk, kBodyNotAllowed, kTooLong, kConnectionFailed };

// Header storage that a connection lends to each of its responses in turn,
// so that replies on a kept-alive connection reuse it instead of
// allocating their own.
struct ReplyStorage {
  HeaderMap headers;
  HeaderMap set;
};

// One response per request. Handlers set headers, set a status once and
// write body bytes; the response decides the framing and the headers the
// server owns, and writes everything to the connection's write buffer.
class Response {
 public:
  static constexpr size_t kBodyBufferSize = 2048;
  static constexpr int64_t kMaxDrain = 262144;

  // With `storage`, the response works in the lent header maps (clearing
  // them first) instead of its own.
  Response(ConnWriter& writer, HttpRequest& request, ReplyStorage* storage = nullptr);
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  // The handler headers (canonical names). Setting the status moves them
  // into the header set; a handler that looks at its headers afterwards
  // gets a copy, so later changes never reach the peer.
  HeaderMap& Headers() {
    if (status_ != 0 && !headers_detached_) {
      *headers_ = *set_;
      headers_detached_ = true;
    }
    return *headers_;
  }

  // SetStatus() records the first status set and takes the header set;
  // later calls have no effect.
  void SetStatus(int code);
  int Status() const { return status_; }

  // Write() sets 200 if no status is set, then buffers the bytes. It refuses
  // bytes for 1xx, 204 and 304 (kBodyNotAllowed) and bytes that would pass
  // the declared length (kTooLong; they still count as written).
  WriteStatus Write(std::string_view bytes);

  // Copy() sends up to `count` bytes of `source`: the first 512 through
  // Write(), then the rest straight to the socket (by the kernel's
  // file-to-socket transfer for a file). A body of at most 16 KiB for a
  // reply with a declared length goes through Write() whole instead, or,
  // when its status and media type are set too, is read straight into the
  // place the reply leaves from after the head (ConnWriter::BodyRoom). Stops
  // early and silently at the end of the source or at a failure. Returns
  // the bytes taken from the source.
  int64_t Copy(BodySource& source, int64_t count);

  // ReadBody() reads the request body for a handler: the gathered bytes
  // first, then through the "100 Continue" reader when one is armed. Same
  // results as RequestBody::Read, except that a read that would have to
  // wait for the peer fails (-1): a handler that reads its body asks for it
  // to be gathered first.
  long ReadBody(char* dst, size_t cap);

  // Marks the request body as over a handler's limit (OPTIONS *): the
  // connection then closes after the 500 ms shutdown wait.
  void MarkRequestOverLimit() {
    over_limit_ = true;
    close_after_reply_ = true;
  }

  // --- For the connection service ---

  // ExpectDecision() arms "100 Continue" or, for any other expectation,
  // writes the 417 reply and returns false (the request is not routed and
  // the connection ends).
  [[nodiscard]] bool ExpectDecision();
  // UseGathered() serves the handler's body reads from `gathered` first
  // (which must outlive the response); a continue it says went out is no
  // longer allowed.
  void UseGathered(GatheredBody* gathered);
  // True after Finish() when the head could not be decided yet: the
  // leftover request body has to be drained first, and the bytes after the
  // head are held in the writer. TakeDeferredHead() gives the heads.
  bool HeadWaitsForDrain() const { return drain_pending_; }
  DeferredHead TakeDeferredHead() { return std::move(deferred_); }
  // Finish() completes the reply after the handler returned and sends the
  // connection's write buffer.
  void Finish();
  // MayReuse() tells, after Finish(), whether another request may follow.
  bool MayReuse() const;
  bool RequestOverLimit() const { return over_limit_; }
  bool CloseAfterReply() const { return close_after_reply_; }
  // Marks that the body-close rule closed the body before its end.
  void MarkBodyClosedEarly() { body_closed_early_ = true; }
  bool BodyClosedEarly() const { return body_closed_early_; }

 private:
  void DecideAndWriteHead(std::string_view p);
  // DrainLeftoverBody() drains without waiting; false when it has to wait
  // for the peer, with the bytes dropped so far in `*drained`.
  bool DrainLeftoverBody(bool* too_big, int64_t* drained);
  void AnnounceClose();
  void DeferHead(int64_t drained);
  void WriteHead();
  bool BodyAllowed() const;
  bool IsHead() const { return std::string_view(request_.method) == "HEAD"; }
  // SendPiece() sends one piece that left the body buffer (deciding the
  // header block first if needed).
  void SendPiece(std::string_view piece);
  void FlushBodyBuffer();
  void DisallowContinue();
  long ReadBodyNow(char* dst, size_t cap);
  long ReadSourceFully(BodySource& source, char* dst, size_t want, bool* failed);
  // CopySmallBody() is Copy() for a small body with a declared length and
  // a media type: the head, then the body read where the reply leaves from.
  int64_t CopySmallBody(BodySource& source, int64_t count);

  ConnWriter& writer_;
  HttpRequest& request_;
  ReplyStorage own_;    // used when the connection lends none
  HeaderMap* headers_;  // handler headers
  HeaderMap* set_;      // the header set taken when the status was set
  bool headers_detached_ = false;
  int status_ = 0;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  bool head_written_ = false;
  std::atomic<bool> handler_returned_{false};
  bool chunked_ = false;
  bool close_after_reply_ = false;
  bool over_limit_ = false;
  bool body_closed_early_ = false;
  bool continue_armed_ = false;
  bool drain_pending_ = false;
  DeferredHead deferred_;
  GatheredBody* gathered_ = nullptr;
  bool continue_saw_end_ = false;
  std::atomic<bool> continue_allowed_{false};
  std::mutex continue_mu_;
  // Server-added header values; empty means not added.
  char added_content_length_[24];
  size_t added_content_length_size_ = 0;
  std::string_view added_content_type_;
  std::string_view added_connection_;
  bool added_date_ = false;
  size_t body_len_ = 0;
  char body_buf_[kBodyBufferSize];
};

// What a request's "Expect" header asks for: nothing the server acts on, a
// "100 Continue" to arm (HTTP/1.1 or later with a declared body), or an
// expectation the server does not support (417).
enum class Expectation { kNone, kContinue, kUnsupported };
Expectation ExpectationOf(const HttpRequest& request);

// The interim reply that a "100 Continue" expectation gets.
inline constexpr std::string_view kContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";

// ErrorReply() answers with a plain-text message: removes "Content-Length",
// sets "Content-Type" (text/plain; charset=utf-8) and
// "X-Content-Type-Options" (nosniff), sets the status and writes the
// message followed by a line feed.
void ErrorReply(Response& response, std::string_view message, int status);

// NotFoundReply() is the ErrorReply "404 page not found" with status 404.
void NotFoundReply(Response& response);

}  // namespace http
