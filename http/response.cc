#include "http/response.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

#include "http/sniff.h"

namespace http {
namespace {

constexpr size_t kSniffLength = 512;
constexpr size_t kCopyBufferSize = 32768;
// Bodies up to this size are read into memory rather than sent by the
// kernel's file-to-socket transfer: one write instead of two.
constexpr size_t kSmallBody = 16384;

bool AllowsBody(int status) { return !((status >= 100 && status <= 199) || status == 204 || status == 304); }

// Reads a non-negative decimal number; false for anything else.
bool ParseLength(std::string_view text, int64_t* out) {
  if (text.empty()) return false;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || v < 0) return false;
  *out = v;
  return true;
}

// A value without the blanks at both ends that never go on the wire.
inline std::string_view TrimmedValue(std::string_view value) {
  size_t begin = 0, end = value.size();
  // Every blank is at most a space.
  auto blank = [](char c) {
    return static_cast<unsigned char>(c) <= ' ' && (c == ' ' || c == '\t' || c == '\r' || c == '\n');
  };
  while (begin < end && blank(value[begin])) ++begin;
  while (end > begin && blank(value[end - 1])) --end;
  return value.substr(begin, end - begin);
}

// True when `text` holds a CR or LF; eight bytes at a time. Most values
// have no byte below a space at all, which one test per word shows; only
// a value with one (a tab, say) gets the exact test.
bool HasCrOrLf(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  auto has_zero_byte = [](uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  auto word = [](const char* at) {
    uint64_t v;
    std::memcpy(&v, at, 8);
    return v;
  };
  auto has_cr_or_lf = [&](uint64_t v) {
    return has_zero_byte(v ^ (kOnes * '\r')) || has_zero_byte(v ^ (kOnes * '\n'));
  };
  // A byte below 0x20 sets its high bit in (v - 0x20...) & ~v; bytes of
  // 0x80 and above never do, whatever the borrows below them.
  auto below_space = [](uint64_t v) { return (v - kOnes * 0x20) & ~v; };
  const size_t n = text.size();
  if (n < 8) {
    if (n >= 4) {  // two words of four, which may overlap, make one of eight
      uint32_t a, b;
      std::memcpy(&a, text.data(), 4);
      std::memcpy(&b, text.data() + n - 4, 4);
      const uint64_t v = a | (uint64_t{b} << 32);
      return (below_space(v) & kHighs) != 0 && has_cr_or_lf(v);
    }
    for (char c : text) {
      if (c == '\r' || c == '\n') return true;
    }
    return false;
  }
  uint64_t below = 0;
  for (size_t i = 0; i + 8 <= n; i += 8) below |= below_space(word(text.data() + i));
  const uint64_t last = word(text.data() + n - 8);  // the last, possibly overlapping, word
  below |= below_space(last);
  if ((below & kHighs) == 0) return false;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    if (has_cr_or_lf(word(text.data() + i))) return true;
  }
  return has_cr_or_lf(last);
}

inline char* CopyText(char* out, std::string_view text) { return CopyBytes(out, text.data(), text.size()); }

// A header line longer than the write buffer: "name: value" CRLF goes
// through Write().
[[gnu::noinline]] void WriteLongLine(ConnWriter& writer, std::string_view name, std::string_view value) {
  std::string line;
  line.reserve(name.size() + 2 + value.size() + 2);
  line.append(name).append(": ").append(value).append("\r\n");
  (void)writer.Write(line);
}

// Writes "name: value" CRLF straight into the connection's write buffer,
// for a value known to have neither blanks at its ends nor CR or LF.
inline void WriteCleanLine(ConnWriter& writer, std::string_view name, std::string_view value) {
  const size_t size = name.size() + 2 + value.size() + 2;
  char* out = writer.Room(size);
  if (out == nullptr) [[unlikely]] {
    WriteLongLine(writer, name, value);
    return;
  }
  out = CopyText(out, name);
  out[0] = ':';
  out[1] = ' ';
  out = CopyText(out + 2, value);
  out[0] = '\r';
  out[1] = '\n';
  writer.Commit(size);
}

// A trimmed value with CR or LF inside, which go out as spaces.
[[gnu::noinline]] void WriteCleanedLine(ConnWriter& writer, std::string_view name, std::string_view trimmed) {
  std::string cleaned(trimmed);
  for (char& c : cleaned) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  WriteCleanLine(writer, name, cleaned);
}

// Writes a handler's header line: blanks at both ends of the value
// trimmed, CR and LF inside made spaces.
inline void WriteHeaderLine(ConnWriter& writer, std::string_view name, std::string_view value) {
  const std::string_view trimmed = TrimmedValue(value);
  if (HasCrOrLf(trimmed)) [[unlikely]] {
    WriteCleanedLine(writer, name, trimmed);
    return;
  }
  WriteCleanLine(writer, name, trimmed);
}

}  // namespace

Response::Response(ConnWriter& writer, HttpRequest& request, ReplyStorage* storage)
    : writer_(writer),
      request_(request),
      headers_(storage != nullptr ? &storage->headers : &own_.headers),
      set_(storage != nullptr ? &storage->set : &own_.set) {
  headers_->Clear();
  set_->Clear();
}

bool Response::BodyAllowed() const { return AllowsBody(status_); }

void Response::SetStatus(int code) {
  if (status_ != 0) return;
  if (code < 100 || code > 999) return;  // not a status; nothing is recorded
  if (code < 101 || code > 199) DisallowContinue();
  status_ = code;
  set_->Swap(*headers_);
  headers_->Clear();
  int64_t length;
  if (ParseLength(set_->Get("Content-Length"), &length)) declared_ = length;
}

void Response::DisallowContinue() {
  if (!continue_allowed_.load()) return;
  std::lock_guard<std::mutex> lock(continue_mu_);
  continue_allowed_.store(false);
}

WriteStatus Response::Write(std::string_view bytes) {
  DisallowContinue();
  if (status_ == 0) SetStatus(200);
  if (bytes.empty()) return writer_.Failed() ? WriteStatus::kConnectionFailed : WriteStatus::kOk;
  if (!BodyAllowed()) return WriteStatus::kBodyNotAllowed;
  written_ += static_cast<int64_t>(bytes.size());
  if (declared_ >= 0 && written_ > declared_) return WriteStatus::kTooLong;
  if (writer_.Failed()) return WriteStatus::kConnectionFailed;

  if (body_len_ + bytes.size() <= kBodyBufferSize) {
    std::memcpy(body_buf_ + body_len_, bytes.data(), bytes.size());
    body_len_ += bytes.size();
    return WriteStatus::kOk;
  }
  if (body_len_ > 0) {
    size_t fill = kBodyBufferSize - body_len_;
    std::memcpy(body_buf_ + body_len_, bytes.data(), fill);
    body_len_ = kBodyBufferSize;
    bytes.remove_prefix(fill);
    FlushBodyBuffer();
  }
  if (bytes.size() > kBodyBufferSize) {
    SendPiece(bytes);
  } else {
    std::memcpy(body_buf_, bytes.data(), bytes.size());
    body_len_ = bytes.size();
  }
  return writer_.Failed() ? WriteStatus::kConnectionFailed : WriteStatus::kOk;
}

void Response::FlushBodyBuffer() {
  if (body_len_ == 0) return;
  std::string_view piece(body_buf_, body_len_);
  body_len_ = 0;
  SendPiece(piece);
}

void Response::SendPiece(std::string_view piece) {
  if (!head_written_) DecideAndWriteHead(piece);
  if (IsHead() || piece.empty()) return;
  if (chunked_) {
    char size_line[24];
    int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    (void)writer_.Write(std::string_view(size_line, static_cast<size_t>(n)));
    (void)writer_.Write(piece);
    (void)writer_.Write("\r\n");
  } else {
    (void)writer_.Write(piece);
  }
}

// Drains what the handler left of the request body so that the connection
// can carry the next request; sets `*too_big` when too much is left.
// Returns false when the rest has not arrived yet (`*drained` bytes were
// dropped so far): the connection finishes the drain once it has.
bool Response::DrainLeftoverBody(bool* too_big, int64_t* drained) {
  RequestBody& body = request_.body;
  if (body.Closed()) {
    if (!body.AtEnd()) close_after_reply_ = true;
    return true;
  }
  if (body.AtEnd()) return true;
  if (body.Remaining() >= kMaxDrain) {
    *too_big = true;
    return true;
  }
  // Reading all kMaxDrain + 1 bytes means too much is left, even if the
  // body happens to end right there.
  IoResult discarded = body.Discard(kMaxDrain + 1);
  if (discarded.bytes == kMaxDrain + 1) {
    *too_big = true;
  } else if (discarded.status == IoStatus::kFailed) {
    close_after_reply_ = true;
  } else if (discarded.status == IoStatus::kNotReady) {
    *drained = discarded.bytes;
    return false;
  }
  return true;
}

// Step 10 of the head decision: a reply after which the connection closes
// says so.
void Response::AnnounceClose() {
  if (close_after_reply_ && !HasToken(set_->Get("Connection"), "close")) {
    set_->Remove("Connection");
    if (request_.AtLeast11()) added_connection_ = "close";
  }
}

// The head waits for the leftover body, whose end only changes whether the
// connection closes after the reply: the head is written now for each way
// the drain can end, and the bytes after it are held until the connection
// knows which one goes out.
void Response::DeferHead(int64_t drained) {
  drain_pending_ = true;
  deferred_.drained = drained;
  const bool close = close_after_reply_;
  writer_.Hold();
  AnnounceClose();
  WriteHead();
  deferred_.heads[static_cast<int>(DrainOutcome::kEnded)] = writer_.TakeHeld();
  close_after_reply_ = true;  // a failed read
  AnnounceClose();
  WriteHead();
  deferred_.heads[static_cast<int>(DrainOutcome::kFailed)] = writer_.TakeHeld();
  set_->Remove("Connection");  // too large
  added_connection_ = "close";
  AnnounceClose();
  WriteHead();
  deferred_.heads[static_cast<int>(DrainOutcome::kTooLarge)] = writer_.TakeHeld();
  // The response goes on as for a drained body; the connection applies
  // the real end.
  close_after_reply_ = close;
}

void Response::DecideAndWriteHead(std::string_view p) {
  head_written_ = true;
  const bool body_allowed = BodyAllowed();
  const bool has_te = !set_->Get("Transfer-Encoding").empty();

  // 1. A handler that has returned and wrote everything into the body
  // buffer gets a computed length.
  if (handler_returned_.load() && !has_te && body_allowed && !set_->Has("Content-Length") &&
      (!IsHead() || !p.empty())) {
    declared_ = static_cast<int64_t>(p.size());
    added_content_length_size_ = static_cast<size_t>(
        std::to_chars(added_content_length_, added_content_length_ + sizeof added_content_length_, p.size()).ptr -
        added_content_length_);
  }

  // 2. HTTP/1.0 keep-alive, or closing for old versions and close requests.
  if (request_.asks_keep_alive_10 && (IsHead() || declared_ != -1 || !body_allowed)) {
    if (!set_->Has("Connection")) added_connection_ = "keep-alive";
  } else if (!request_.AtLeast11() || request_.asks_close) {
    close_after_reply_ = true;
  }

  // 3. A handler asking to close.
  if (set_->Get("Connection") == "close") close_after_reply_ = true;

  // 4. A "100 Continue" whose body the handler did not read to its end.
  if (continue_armed_ && !continue_saw_end_) close_after_reply_ = true;

  // 5. The leftover request body.
  bool drain_waits = false;
  int64_t drained = 0;
  if (request_.declared_length != 0 && !close_after_reply_ && !continue_armed_) {
    bool too_big = false;
    drain_waits = !DrainLeftoverBody(&too_big, &drained);
    if (too_big) {
      close_after_reply_ = true;
      over_limit_ = true;
      set_->Remove("Connection");
      added_connection_ = "close";
    }
  }

  // 6. Media type.
  if (body_allowed) {
    if (!set_->Has("Content-Type") && set_->Get("Content-Encoding").empty() && !has_te && !p.empty()) {
      added_content_type_ = SniffContentType(p);
    }
  } else {
    if (status_ == 304) set_->Remove("Content-Type");
    set_->Remove("Content-Length");
    set_->Remove("Transfer-Encoding");
  }

  // 7. Date.
  added_date_ = !set_->Has("Date");

  // 8. Framing.
  if (IsHead() || !body_allowed) {
    set_->Remove("Transfer-Encoding");
  } else if (declared_ != -1) {
    set_->Remove("Transfer-Encoding");
  } else if (request_.AtLeast11()) {
    chunked_ = true;
    set_->Remove("Transfer-Encoding");
  } else {
    close_after_reply_ = true;
    set_->Remove("Transfer-Encoding");
  }

  // 9. A chunked body has no length.
  if (chunked_) {
    set_->Remove("Content-Length");
    added_content_length_size_ = 0;
  }

  // 10. Announce the close. Steps 6 to 9 do not depend on the drain, so a
  // drain that has to wait affects this step only.
  if (drain_waits) {
    DeferHead(drained);
    return;
  }
  AnnounceClose();
  WriteHead();
}

void Response::WriteHead() {
  // The status line: at most 9 + 3 + 1 + 64 + 2 bytes, or the 9 + 21 of
  // a status without a phrase.
  constexpr size_t kLongestLine = 96;
  std::string_view phrase = ReasonPhrase(status_);
  char* line = phrase.size() <= 64 ? writer_.Room(kLongestLine) : nullptr;
  char spare[kLongestLine];
  const bool in_place = line != nullptr;
  if (!in_place) line = spare;
  char* out = CopyText(line, request_.AtLeast11() ? "HTTP/1.1 " : "HTTP/1.0 ");
  if (!phrase.empty() && phrase.size() <= 64) {
    out = std::to_chars(out, line + kLongestLine, status_).ptr;
    *out++ = ' ';
    out = CopyText(out, phrase);
    out = CopyText(out, "\r\n");
  } else if (!phrase.empty()) {
    out = std::to_chars(out, line + kLongestLine, status_).ptr;
    *out++ = ' ';
    (void)writer_.Write(std::string_view(line, static_cast<size_t>(out - line)));
    (void)writer_.Write(phrase);
    out = CopyText(line, "\r\n");  // the line's end, from the start of `spare`
  } else {
    int n = std::snprintf(out, static_cast<size_t>(line + kLongestLine - out), "%03d status code %d\r\n", status_,
                          status_);
    out += n;
  }
  if (in_place) {
    writer_.Commit(static_cast<size_t>(out - line));
  } else {
    (void)writer_.Write(std::string_view(line, static_cast<size_t>(out - line)));
  }
  for (const auto& entry : *set_) {
    // The names the map judged when it stored them.
    if (!HeaderMap::TokenName(entry)) continue;
    for (const std::string& value : entry.second) WriteHeaderLine(writer_, entry.first, value);
  }
  // The values the writer adds itself are clean already.
  if (added_date_) {
    char date[29];
    CurrentHttpDate(date);
    WriteCleanLine(writer_, "Date", std::string_view(date, 29));
  }
  if (added_content_length_size_ != 0) {
    WriteCleanLine(writer_, "Content-Length", std::string_view(added_content_length_, added_content_length_size_));
  }
  if (!added_content_type_.empty()) WriteCleanLine(writer_, "Content-Type", added_content_type_);
  if (!added_connection_.empty()) WriteCleanLine(writer_, "Connection", added_connection_);
  if (chunked_) WriteCleanLine(writer_, "Transfer-Encoding", "chunked");
  (void)writer_.Write("\r\n");
}

long Response::ReadSourceFully(BodySource& source, char* dst, size_t want, bool* failed) {
  size_t got = 0;
  while (got < want) {
    long n = source.Read(dst + got, want - got);
    if (n < 0) {
      *failed = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<long>(got);
}

int64_t Response::CopySmallBody(BodySource& source, int64_t count) {
  DecideAndWriteHead({});
  const size_t want = static_cast<size_t>(count);
  bool failed = false;
  long n;
  if (char* room = writer_.BodyRoom(want)) {
    n = ReadSourceFully(source, room, want, &failed);
    writer_.CommitBody(static_cast<size_t>(n));
  } else {
    char body[kSmallBody];
    n = ReadSourceFully(source, body, want, &failed);
    (void)writer_.Write(std::string_view(body, static_cast<size_t>(n)));
  }
  written_ += n;
  return n;
}

int64_t Response::Copy(BodySource& source, int64_t count) {
  if (count <= 0) return 0;
  // A small body whose head does not depend on its bytes (the status, its
  // length and media type are set, so nothing is sniffed from them) is
  // read straight into the place the reply leaves from, after the head.
  if (status_ != 0 && !head_written_ && body_len_ == 0 && declared_ >= 0 && count <= static_cast<int64_t>(kSmallBody) &&
      written_ + count <= declared_ && BodyAllowed() && !IsHead() && !writer_.Failed() &&
      set_->Has("Content-Type")) {
    return CopySmallBody(source, count);
  }
  int64_t copied = 0;
  bool failed = false;
  if (!head_written_) {
    // The first 512 bytes go through Write(); so does the whole of a small
    // body of a reply with a declared length, which then leaves together
    // with the header block, in one write.
    char first[kSmallBody];
    const bool whole = declared_ >= 0 && count <= static_cast<int64_t>(kSmallBody);
    size_t want = static_cast<size_t>(whole ? count : std::min<int64_t>(count, kSniffLength));
    long n = ReadSourceFully(source, first, want, &failed);
    if (n > 0 && Write(std::string_view(first, static_cast<size_t>(n))) != WriteStatus::kOk) return n;
    copied = n;
    if (failed || static_cast<size_t>(n) < kSniffLength) return copied;
  }
  FlushBodyBuffer();
  if (!head_written_) DecideAndWriteHead({});
  const bool raw_body = !chunked_ && BodyAllowed() && !IsHead();
  const int fd = source.FileDescriptor();
  // What is buffered (the head, the first bytes) goes out with the start of
  // a file range that follows: SendFile() flushes it.
  const bool file_follows = copied < count && raw_body && fd >= 0;
  if (!file_follows && !writer_.Flush()) return copied;
  if (copied >= count) return copied;

  const int64_t rest = count - copied;
  if (raw_body) {
    int64_t sent = 0;
    if (fd >= 0) {
      sent = writer_.SendFile(fd, -1, rest);
      if (sent < 0) sent = 0;
    } else if ((sent = source.QueueRest(writer_, rest)) >= 0) {
      // handed over as bytes and file ranges
    } else {
      sent = 0;
      auto buf = std::make_unique<char[]>(kCopyBufferSize);
      while (sent < rest && !writer_.Failed()) {
        size_t want = static_cast<size_t>(std::min<int64_t>(rest - sent, kCopyBufferSize));
        long n = source.Read(buf.get(), want);
        if (n <= 0) break;
        if (!writer_.Write(std::string_view(buf.get(), static_cast<size_t>(n)))) break;
        sent += n;
      }
      (void)writer_.Flush();
    }
    written_ += sent;
    return copied + sent;
  }
  auto buf = std::make_unique<char[]>(kCopyBufferSize);
  while (copied < count) {
    size_t want = static_cast<size_t>(std::min<int64_t>(count - copied, kCopyBufferSize));
    long n = source.Read(buf.get(), want);
    if (n <= 0) break;
    copied += n;
    if (Write(std::string_view(buf.get(), static_cast<size_t>(n))) != WriteStatus::kOk) break;
  }
  return copied;
}

void Response::UseGathered(GatheredBody* gathered) {
  gathered_ = gathered;
  if (gathered->continue_sent) DisallowContinue();
}

long Response::ReadBody(char* dst, size_t cap) {
  if (gathered_ != nullptr) {
    GatheredBody& g = *gathered_;
    if (g.taken < g.bytes.size() && cap > 0) {
      size_t n = std::min(cap, g.bytes.size() - g.taken);
      std::memcpy(dst, g.bytes.data() + g.taken, n);
      g.taken += n;
      return static_cast<long>(n);
    }
    if (g.end == GatheredBody::End::kEnded) {
      continue_saw_end_ = true;
      return 0;
    }
    if (g.end == GatheredBody::End::kFailed) return -1;
  }
  long n = ReadBodyNow(dst, cap);
  return n == RequestBody::kNotReady ? -1 : n;
}

long Response::ReadBodyNow(char* dst, size_t cap) {
  if (continue_armed_) {
    if (request_.body.Closed()) return -1;
    if (continue_allowed_.load()) {
      std::lock_guard<std::mutex> lock(continue_mu_);
      if (continue_allowed_.load()) {
        (void)writer_.Write(kContinueReply);
        (void)writer_.Flush();
        continue_allowed_.store(false);
      }
    }
    long n = request_.body.Read(dst, cap);
    if (n == 0) continue_saw_end_ = true;
    return n;
  }
  return request_.body.Read(dst, cap);
}

Expectation ExpectationOf(const HttpRequest& request) {
  std::string_view expect = request.headers.Get("Expect");
  if (HasToken(expect, "100-continue")) {
    return request.AtLeast11() && request.declared_length != 0 ? Expectation::kContinue : Expectation::kNone;
  }
  return expect.empty() ? Expectation::kNone : Expectation::kUnsupported;
}

bool Response::ExpectDecision() {
  switch (ExpectationOf(request_)) {
    case Expectation::kNone: return true;
    case Expectation::kContinue:
      continue_armed_ = true;
      continue_allowed_.store(true);
      return true;
    case Expectation::kUnsupported: break;
  }
  headers_->Set("Connection", "close");
  SetStatus(417);
  Finish();
  return false;
}

void Response::Finish() {
  handler_returned_.store(true);
  if (status_ == 0) SetStatus(200);
  FlushBodyBuffer();
  if (!head_written_) DecideAndWriteHead({});
  if (chunked_) (void)writer_.Write("0\r\n\r\n");
  (void)writer_.Flush();
}

bool Response::MayReuse() const {
  if (close_after_reply_) return false;
  if (!IsHead() && declared_ != -1 && BodyAllowed() && declared_ != written_) return false;
  if (writer_.Failed()) return false;
  if (body_closed_early_) return false;
  return true;
}

void ErrorReply(Response& response, std::string_view message, int status) {
  HeaderMap& h = response.Headers();
  h.Remove("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  response.SetStatus(status);
  char small[256];
  if (message.size() < sizeof small) {
    std::memcpy(small, message.data(), message.size());
    small[message.size()] = '\n';
    (void)response.Write(std::string_view(small, message.size() + 1));
    return;
  }
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message);
  body.push_back('\n');
  (void)response.Write(body);
}

void NotFoundReply(Response& response) { ErrorReply(response, "404 page not found", 404); }

}  // namespace http
