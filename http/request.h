// Request reading: the HTTP/1.x request head grammar, its limits and the
// fixed rejection replies (RFC 9112 with this server's strict choices).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/conn_io.h"
#include "http/headers.h"
#include "http/request_body.h"

namespace http {

// The read allowance of one request head: 1 MiB plus 4 KiB of slack.
inline constexpr int64_t kHeadAllowance = 1048576 + 4096;

// The request target, parsed by RFC 3986 with the reader's rules.
struct RequestTarget {
  std::string scheme;     // lower-cased; empty when the target has none
  std::string opaque;     // text after "scheme:" that is neither "//..." nor "/..."
  std::string user;       // user information of an authority, as sent
  std::string host;       // host of an authority, with its port, as sent
  std::string path;       // percent-decoded path ("*" for the asterisk form)
  std::string raw_path;   // the path exactly as sent, before decoding
  std::string raw_query;  // text after the first "?", not decoded
  bool force_query = false;  // the target ended in a lone "?"
};

struct HttpRequest {
  std::string method;        // as sent; any token
  std::string target;        // as sent
  RequestTarget url;
  std::string version_text;  // e.g. "HTTP/1.1"
  int major = 1;
  int minor = 1;
  RequestHeaders headers;    // looked up by canonical name; no "Host" lines
  std::string host;          // authority host of the target, else first Host value
  int64_t declared_length = 0;  // -1 chunked, 0 no body, n Content-Length
  bool chunked = false;
  bool close_requested = false;
  // Derived from the first "Connection" value for the response writer.
  bool asks_close = false;           // close_requested or token "close"
  bool asks_keep_alive_10 = false;   // version 1.0 and token "keep-alive"
  bool is_preface = false;           // "PRI * HTTP/2.0" connection preface
  std::string peer;                  // "ip:port" of the remote end
  RequestBody body;

  // Version 1.1 or higher (major above 1, or 1 with minor at least 1).
  bool AtLeast11() const { return major > 1 || (major == 1 && minor >= 1); }
};

// Why a head was not accepted; each cause has one fixed reply.
enum class RejectKind {
  kHeadTooLarge,                // 431
  kBadRequest,                  // plain 400
  kUnsupportedTransferCoding,   // 501
  kUnsupportedVersion,          // 505 "unsupported protocol version"
  kMissingHost,                 // 400 "missing required Host header"
  kBadHost,                     // 400 "malformed Host header"
  kBadHeaderName,               // 400 "invalid header name"
};

enum class HeadStatus {
  kOk,           // `out` holds the accepted request
  kEndOfInput,   // the connection ended before the first byte: no reply
  kReadFailure,  // reading failed (e.g. reset): no reply
  kRejected,     // answer with RejectReplyBytes(reject) and close
  kNotReady,     // the head is not complete yet
};

// Where an interrupted head stands, so that reading resumes where it
// stopped once more bytes have arrived: every byte of a head is searched for
// its line's end once and parsed once, however the head is cut into
// arrivals. Offsets count from the head's first byte, which is the same in
// the read buffer and in `spill`. Reset when a head is done.
struct HeadProgress {
  // What the reader waits for next.
  enum class Stage : uint8_t {
    kRequestLine,  // the request line
    kFirstByte,    // the first byte after it (a space or tab is refused)
    kFieldLine,    // a header line, or the empty line ending the head
    kFoldByte,     // the byte after the pending header line: a space or tab
                   // folds the next line into it, anything else adds it
    kFoldLine,     // a continuation line of the pending header line
  };

  bool started = false;         // the head's allowance is running
  bool post_crlf_done = false;  // the CR/LF bytes after a POST were skipped
  bool touched = false;         // a fold, a spill or a stop wrote the fields below
  Stage stage = Stage::kRequestLine;
  size_t line_start = 0;  // the next line's first byte
  size_t scanned = 0;     // bytes up to here hold no LF of that line
  size_t field_begin = 0;  // the pending header line (kFoldByte, kFoldLine)
  size_t field_size = 0;
  bool folding = false;    // `folded` holds the pending line and its continuations
  bool spaced_name = false;  // some header name holds a space
  size_t host_lines = 0;     // "Host" lines; the request's host holds the first value
  size_t header_lines = 0;
  std::string folded;
  std::unique_ptr<std::string> spill;  // the head so far, once it outgrew the buffer
  // The request read so far, kept here while the head waits for bytes.
  std::unique_ptr<HttpRequest> parked;
  // Bytes the reader has searched for line ends in this head, counted at
  // each stop (for tests of its cost).
  uint64_t examined = 0;

  // Reset() readies the progress for the next head. A plain head that
  // came at once wrote nothing else; any other has its state cleared and
  // what it made freed.
  void Reset() {
    started = false;
    post_crlf_done = false;
    if (!touched) return;
    touched = false;
    stage = Stage::kRequestLine;
    line_start = scanned = 0;
    field_begin = field_size = 0;
    folding = spaced_name = false;
    host_lines = header_lines = 0;
    examined = 0;
    if (spill != nullptr) spill.reset();
    if (parked != nullptr) parked.reset();
    if (!folded.empty()) std::string().swap(folded);
  }
};

struct HeadResult {
  HeadStatus status = HeadStatus::kOk;
  RejectKind reject = RejectKind::kBadRequest;
};

// ReadRequestHead() reads one request head from `reader` under the head
// allowance (set here, lifted once the head is accepted) and fills `out`,
// including its body reader. `last_method` is the method of the previous
// accepted request on the connection ("" for the first): after "POST", up to
// four leading CR/LF bytes are skipped. Never logs.
//
// A head that is not complete yet gives kNotReady; calling again with the
// same `progress` (once more bytes have arrived) continues it as if it had
// not stopped, with the same or another `out`: what was read so far is kept
// in `progress` meanwhile. Nothing is consumed meanwhile, except from a head
// that outgrew the read buffer: its bytes so far are kept in `progress`.
[[nodiscard]] HeadResult ReadRequestHead(ConnReader& reader, std::string_view last_method,
                                         HttpRequest& out, HeadProgress* progress = nullptr);

// The exact bytes written to the socket for a rejected head.
std::string RejectReplyBytes(RejectKind kind);

// ParseRequestTarget() parses the request target of a request line with
// `method` into `out` (origin, absolute, asterisk, or for CONNECT authority
// form). Returns false for a target that is empty, holds a control byte, has
// a malformed scheme or authority, or a "%" not followed by two hexadecimal
// digits in its path.
[[nodiscard]] bool ParseRequestTarget(std::string_view method, std::string_view target, RequestTarget& out);

}  // namespace http
