#include "http/request_body.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "http/headers.h"

namespace http {
namespace {

// Overhead a chunked body may carry beyond 16 bytes per chunk plus twice its
// data: enough for one-byte chunks, not for padding chunk lines at will.
constexpr int64_t kMaxChunkExcess = 16 * 1024;

bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// chunk-size = 1*HEXDIG, at most 16 digits so that it fits 64 bits.
bool ParseChunkSize(std::string_view text, uint64_t* size) {
  if (text.empty() || text.size() > 16) return false;
  uint64_t value = 0;
  for (unsigned char c : text) {
    int digit = HexValue(c);
    if (digit < 0) return false;
    value = (value << 4) | static_cast<uint64_t>(digit);
  }
  *size = value;
  return true;
}

// trailer field-line = field-name ":" field-value, with CR LF removed.
bool ValidTrailerLine(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (unsigned char c : line.substr(0, colon)) {
    if (!IsTokenChar(c)) return false;
  }
  for (unsigned char c : line.substr(colon + 1)) {
    if (c != '\t' && (c < 0x20 || c == 0x7f)) return false;
  }
  return true;
}

// The trailer section can be read from `data` without waiting: it ends (or
// fails) within it.
bool TrailerDecidable(std::string_view data) {
  return data.substr(0, 2) == "\r\n" || data.find("\r\n\r\n") != std::string_view::npos ||
         data.size() == ConnReader::kBufferSize;
}

}  // namespace

RequestBody::RequestBody(ConnReader* reader, int64_t declared) : reader_(reader), declared_(declared) {
  if (declared > 0) {
    remaining_ = declared;
    state_ = State::kData;
  } else if (declared < 0) {
    state_ = State::kChunkLine;
  } else {
    state_ = State::kDone;
  }
}

long RequestBody::Read(char* dst, size_t cap) {
  if (closed_ || state_ == State::kFailed) return -1;
  if (state_ == State::kDone || cap == 0) return 0;
  long n = declared_ > 0 ? ReadFixed(dst, cap) : ReadChunked(dst, cap);
  if (n < 0 && n != kNotReady) state_ = State::kFailed;
  return n;
}

long RequestBody::ReadFixed(char* dst, size_t cap) {
  size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(cap)));
  IoResult got = reader_->Read(dst, want);
  if (got.status == IoStatus::kNotReady) return kNotReady;
  if (got.status != IoStatus::kBytes) return -1;  // the connection ended before the declared length
  long n = static_cast<long>(got.bytes);
  remaining_ -= n;
  if (remaining_ == 0) state_ = State::kDone;
  return n;
}

// chunked-body = *chunk last-chunk trailer-section CRLF (RFC 9112 section 7.1)
// chunk        = chunk-size [ chunk-ext ] CRLF chunk-data CRLF
long RequestBody::ReadChunked(char* dst, size_t cap) {
  while (state_ != State::kChunkData) {
    Step step = Step::kFailed;
    switch (state_) {
      case State::kChunkLine: step = ReadChunkLine(); break;
      case State::kChunkDataEnd: step = ReadChunkDataEnd(); break;
      case State::kTrailer: step = ReadTrailer(); break;
      case State::kDone: return 0;
      default: return -1;
    }
    if (step == Step::kNotReady) return kNotReady;
    if (step == Step::kFailed) return -1;
  }
  size_t want = static_cast<size_t>(std::min<uint64_t>(chunk_left_, cap));
  IoResult got = reader_->Read(dst, want);
  if (got.status == IoStatus::kNotReady) return kNotReady;
  if (got.status != IoStatus::kBytes) return -1;
  long n = static_cast<long>(got.bytes);
  chunk_left_ -= static_cast<uint64_t>(n);
  if (chunk_left_ == 0) {
    state_ = State::kChunkDataEnd;
    AdvanceBuffered();
  }
  return n;
}

// Reads one chunk line, which must end in CR LF and fit the read buffer with
// it. Sets the chunk's size, or moves on to the trailer for the last chunk.
// Nothing is consumed until the whole line is there.
RequestBody::Step RequestBody::ReadChunkLine() {
  size_t scanned = 0;
  size_t lf = std::string_view::npos;
  for (;;) {
    std::string_view data = reader_->Buffered();
    lf = data.find('\n', scanned);
    if (lf != std::string_view::npos) break;
    if (data.size() == ConnReader::kBufferSize) return Step::kFailed;  // line too long
    scanned = data.size();
    if (Step step = Filled(reader_->Fill().status); step != Step::kOk) return step;
  }
  std::string_view line = reader_->Buffered().substr(0, lf);
  // A bare LF is no line end here (RFC 9112 errata 7633), and a CR only
  // belongs right before the LF.
  if (line.empty() || line.back() != '\r') return Step::kFailed;
  line.remove_suffix(1);
  if (line.find('\r') != std::string_view::npos) return Step::kFailed;

  excess_ += static_cast<int64_t>(line.size()) + 2;  // the line and the CR LF after the data
  while (!line.empty() && IsSpaceOrTab(line.back())) line.remove_suffix(1);
  line = line.substr(0, line.find(';'));  // chunk extensions are ignored
  uint64_t size = 0;
  if (!ParseChunkSize(line, &size)) return Step::kFailed;
  constexpr uint64_t kMaxAllowance = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - 16) / 2;
  if (size >= kMaxAllowance) {
    excess_ = 0;
  } else {
    excess_ = std::max<int64_t>(0, excess_ - 16 - 2 * static_cast<int64_t>(size));
  }
  if (excess_ > kMaxChunkExcess) return Step::kFailed;

  reader_->Consume(lf + 1);
  if (size == 0) {
    state_ = State::kTrailer;
  } else {
    chunk_left_ = size;
    state_ = State::kChunkData;
  }
  return Step::kOk;
}

// The CR LF that ends a chunk's data.
RequestBody::Step RequestBody::ReadChunkDataEnd() {
  IoStatus waited = reader_->WaitFor(2).status;
  if (waited == IoStatus::kNotReady) return Step::kNotReady;
  if (waited != IoStatus::kBytes) return Step::kFailed;
  if (reader_->Buffered().substr(0, 2) != "\r\n") return Step::kFailed;
  reader_->Consume(2);
  state_ = State::kChunkLine;
  return Step::kOk;
}

// trailer-section = *( field-line CRLF ), then the final CRLF. It must end
// within the read buffer; its fields are dropped.
RequestBody::Step RequestBody::ReadTrailer() {
  size_t pos = 0;      // start of the current line
  size_t scanned = 0;  // bytes already searched for its LF
  for (;;) {
    std::string_view data = reader_->Buffered();
    size_t lf = data.find('\n', scanned);
    if (lf == std::string_view::npos) {
      if (data.size() == ConnReader::kBufferSize) return Step::kFailed;
      scanned = data.size();
      if (Step step = Filled(reader_->Fill().status); step != Step::kOk) return step;
      continue;
    }
    std::string_view line = data.substr(pos, lf - pos);
    if (line.empty() || line.back() != '\r') return Step::kFailed;
    line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) return Step::kFailed;
    if (line.empty()) {
      reader_->Consume(lf + 1);
      state_ = State::kDone;
      return Step::kOk;
    }
    if (!ValidTrailerLine(line)) return Step::kFailed;
    pos = scanned = lf + 1;
  }
}

// Moves past the framing that follows a chunk's data while it is already
// buffered, so that the body's end is known as soon as its last data byte is
// read, without waiting on the connection.
void RequestBody::AdvanceBuffered() {
  for (;;) {
    std::string_view data = reader_->Buffered();
    Step step = Step::kFailed;
    if (state_ == State::kChunkDataEnd && data.size() >= 2) {
      step = ReadChunkDataEnd();
    } else if (state_ == State::kChunkLine && data.find('\n') != std::string_view::npos) {
      step = ReadChunkLine();
    } else if (state_ == State::kTrailer && TrailerDecidable(data)) {
      step = ReadTrailer();
    } else {
      return;
    }
    if (step != Step::kOk) {
      state_ = State::kFailed;
      return;
    }
  }
}

RequestBody::Step RequestBody::Filled(IoStatus status) {
  if (status == IoStatus::kBytes) return Step::kOk;
  return status == IoStatus::kNotReady ? Step::kNotReady : Step::kFailed;
}

IoResult RequestBody::Discard(int64_t limit) {
  char scratch[8192];
  int64_t dropped = 0;
  while (dropped < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(limit - dropped, sizeof scratch));
    long n = Read(scratch, want);
    if (n == kNotReady) return {IoStatus::kNotReady, dropped};
    if (n < 0) return {IoStatus::kFailed, dropped};
    if (n == 0) break;
    dropped += n;
  }
  return {AtEnd() ? IoStatus::kEnd : IoStatus::kBytes, dropped};
}

}  // namespace http
