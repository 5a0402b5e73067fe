// Serves one request stream through the connection loop twice: handed over
// in one piece to a sink that takes everything, and in pieces with "not
// ready" answers between them as the event loop sees a socket, to a sink
// that takes the reply in pieces with "not ready" answers of its own.
// Parking must lose nothing, so both runs write the same reply bytes and end
// the same way.
//
// Input layout:
//   byte 0     bit 0 picks the handler: 0 the echo handler below, 1 the
//              router with the file service over a small directory made once
//              bits 1-2  largest piece the split run's sink takes per call:
//                        everything, 1, 100 or 3000 bytes
//              bits 3-4  its chance in four of "not ready" before a piece
//   byte 1     shape of the delivery plan:
//                bits 0-1  largest piece: 1, 7, 100 or 5000 bytes
//                bits 2-3  chance in four of "not ready" before a piece
//                bits 4-5  longest run of "not ready" answers: 1, 2, 4 or 8
//                bit 6     Drained() is true after a read that emptied a piece
//                          and asked for more (it always is after "not ready")
//   bytes 2-3  seed of the generator that draws the plan
//   the rest   the request stream (inputs over 64 KiB are ignored)
//
// The one-piece source never answers "not ready", so that run must never
// park. The split run is resumed after every park, as a readiness event
// would; a park the source did not announce (no "not ready" answer and not
// drained), or a wait for the sink that it did not announce, would be a lost
// wake-up, and more parks than the plans can explain a hang. Date header values and multipart boundaries are the only bytes
// that may differ between two correct runs; both are overwritten before the
// replies are compared.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fileserver/resolve.h"
#include "http/conn_io.h"
#include "http/connection.h"
#include "http/handler.h"
#include "http/router.h"

namespace {

using http::ByteSource;
using Outcome = http::Connection::Outcome;

constexpr size_t kHeaderBytes = 4;
constexpr size_t kMaxStream = 65536;

// Hands out the whole stream at once, as far as the read asks.
class WholeSource : public ByteSource {
 public:
  explicit WholeSource(std::string_view stream) : stream_(stream) {}

  http::IoResult ReadSome(char* buf, size_t cap) override {
    size_t n = std::min(cap, stream_.size() - pos_);
    std::memcpy(buf, stream_.data() + pos_, n);
    pos_ += n;
    if (n == 0) return {http::IoStatus::kEnd, 0};
    return {http::IoStatus::kBytes, static_cast<int64_t>(n)};
  }

 private:
  std::string_view stream_;
  size_t pos_ = 0;
};

// splitmix64: a small generator whose sequence depends only on its seed.
class Generator {
 public:
  explicit Generator(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // A number in [1, max].
  size_t Upto(size_t max) { return 1 + static_cast<size_t>(Next() % max); }

 private:
  uint64_t state_;
};

// Hands out the stream in pieces drawn from the plan. Before a piece (and
// before the end of input) TryReadSome() may answer "not ready" a drawn
// number of times; each answer stands for one readiness event that found
// nothing. A blocking ReadSome() waits that out and takes the next piece.
class SplitSource : public ByteSource {
 public:
  SplitSource(std::string_view stream, uint8_t shape, uint16_t seed)
      : stream_(stream),
        gen_(0x5eed0000ULL | seed),
        max_piece_(kPieceScale[shape & 3]),
        stall_chance_((shape >> 2) & 3),
        max_stall_(size_t{1} << ((shape >> 4) & 3)),
        report_drained_((shape & 0x40) != 0) {
    DrawStall();
  }

  http::IoResult ReadSome(char* buf, size_t cap) override {
    ++reads_;
    stall_ = 0;
    return Deliver(buf, cap);
  }

  http::IoResult TryReadSome(char* buf, size_t cap) override {
    ++reads_;
    if (stall_ > 0) {
      --stall_;
      ++not_ready_answers_;
      drained_ = true;
      return {http::IoStatus::kNotReady, 0};
    }
    return Deliver(buf, cap);
  }

  bool Drained() const override { return drained_; }

  size_t Reads() const { return reads_; }
  size_t NotReadyAnswers() const { return not_ready_answers_; }
  size_t Pieces() const { return pieces_; }

 private:
  static constexpr size_t kPieceScale[4] = {1, 7, 100, 5000};

  http::IoResult Deliver(char* buf, size_t cap) {
    drained_ = false;
    if (pos_ == stream_.size() || cap == 0) return {http::IoStatus::kEnd, 0};
    if (piece_left_ == 0) {
      piece_left_ = gen_.Upto(max_piece_);
      ++pieces_;
    }
    size_t n = std::min({cap, piece_left_, stream_.size() - pos_});
    std::memcpy(buf, stream_.data() + pos_, n);
    pos_ += n;
    piece_left_ -= n;
    if (piece_left_ == 0 || pos_ == stream_.size()) {
      piece_left_ = 0;
      drained_ = report_drained_ && n < cap;
      DrawStall();
    }
    return {http::IoStatus::kBytes, static_cast<int64_t>(n)};
  }

  void DrawStall() {
    stall_ = gen_.Next() % 4 < stall_chance_ ? gen_.Upto(max_stall_) : 0;
  }

  std::string_view stream_;
  Generator gen_;
  size_t max_piece_;
  uint64_t stall_chance_;
  size_t max_stall_;
  bool report_drained_;
  size_t pos_ = 0;
  size_t piece_left_ = 0;
  size_t stall_ = 0;
  bool drained_ = false;
  size_t reads_ = 0;
  size_t not_ready_answers_ = 0;
  size_t pieces_ = 0;
};

// Keeps every byte written, the file service's file transfers included
// (they come through WriteV by the default SendFileSome()).
class RecordingSink : public http::ByteSink {
 public:
  bool WriteV(const struct iovec* iov, int count) override {
    for (int i = 0; i < count; ++i) bytes_.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    return true;
  }
  std::string& Bytes() { return bytes_; }

 protected:
  std::string bytes_;
};

// Takes writes and file transfers in pieces drawn from its own plan, with
// "not ready" answers before them, as a socket whose peer reads slowly.
class ThrottledSink : public RecordingSink {
 public:
  ThrottledSink(uint8_t shape, uint16_t seed)
      : gen_(0x51c0000ULL | seed),
        max_piece_(kPieceScale[(shape >> 1) & 3]),
        stall_chance_((shape >> 3) & 3) {}

  long WriteSome(const struct iovec* iov, int count) override {
    if (Stalls()) return kNotReady;
    size_t room = Piece();
    long taken = 0;
    for (int i = 0; i < count && room > 0; ++i) {
      size_t n = std::min(room, iov[i].iov_len);
      bytes_.append(static_cast<const char*>(iov[i].iov_base), n);
      room -= n;
      taken += static_cast<long>(n);
    }
    return taken;
  }

  int64_t SendFileSome(int fd, int64_t* offset, int64_t count) override {
    if (Stalls()) return kNotReady;
    std::string chunk(std::min<size_t>(Piece(), static_cast<size_t>(count)), '\0');
    ssize_t n = offset != nullptr ? ::pread(fd, chunk.data(), chunk.size(), *offset)
                                  : ::read(fd, chunk.data(), chunk.size());
    if (n <= 0) return 0;
    bytes_.append(chunk.data(), static_cast<size_t>(n));
    if (offset != nullptr) *offset += n;
    return n;
  }

  size_t NotReadyAnswers() const { return not_ready_answers_; }
  bool LastWasNotReady() const { return last_not_ready_; }

 private:
  static constexpr size_t kPieceScale[4] = {SIZE_MAX, 1, 100, 3000};

  bool Stalls() {
    last_not_ready_ = gen_.Next() % 4 < stall_chance_;
    if (last_not_ready_) ++not_ready_answers_;
    return last_not_ready_;
  }
  size_t Piece() { return max_piece_ == SIZE_MAX ? SIZE_MAX : gen_.Upto(max_piece_); }

  Generator gen_;
  size_t max_piece_;
  uint64_t stall_chance_;
  size_t not_ready_answers_ = 0;
  bool last_not_ready_ = false;
};

bool Has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

uint32_t Fnv1a(uint32_t h, std::string_view bytes) {
  for (unsigned char c : bytes) h = (h ^ c) * 16777619u;
  return h;
}

// Answers from the request alone. Words in the decoded path steer it:
//   read   read the whole body          part   read at most 5 body bytes
//   small  read 3 bytes at a time       late   reply first, read after
//   close  ask for Connection: close    length declare the body's length
//   short  declare one byte too many    nobody answer 204
//   big    make the reply longer than the response's body buffer
class EchoHandler : public http::Handler {
 public:
  // The body is gathered before Serve() runs, as far as it will be read.
  int64_t BodyBytesWanted(const http::HttpRequest& request) const override {
    std::string_view path = request.url.path;
    return Has(path, "read") ? 65536 : Has(path, "part") ? 5 : 0;
  }

  void Serve(http::Response& response, http::HttpRequest& request) override {
    std::string_view path = request.url.path;
    std::string text;
    text.append(request.method).append(" ").append(request.target).append(" ");
    text.append(request.version_text).append(" host=").append(request.host).append("\n");
    uint32_t digest = 2166136261u;
    const http::HeaderMap headers = request.headers.Canonical();
    for (const auto& [name, values] : headers) {
      for (const std::string& value : values) digest = Fnv1a(Fnv1a(digest, name), value);
    }
    text.append("headers ").append(std::to_string(headers.Size())).append(" ");
    text.append(std::to_string(digest)).append("\n");

    const bool late = Has(path, "late");
    if (!late) ReadBody(response, path, text);
    if (Has(path, "close")) response.Headers().Set("Connection", "close");
    if (Has(path, "big")) text.append(3000, 'b').append("\n");
    if (Has(path, "length")) response.Headers().Set("Content-Length", std::to_string(text.size()));
    if (Has(path, "short")) response.Headers().Set("Content-Length", std::to_string(text.size() + 1));
    if (Has(path, "nobody")) response.SetStatus(204);
    (void)response.Write(text);
    if (late) {
      std::string after;
      ReadBody(response, path, after);
      (void)response.Write(after);
    }
  }

 private:
  static void ReadBody(http::Response& response, std::string_view path, std::string& text) {
    size_t limit = Has(path, "read") ? SIZE_MAX : Has(path, "part") ? 5 : 0;
    if (limit == 0) return;
    const size_t cap = Has(path, "small") ? 3 : 1024;
    char buf[1024];
    size_t got = 0;
    long stop = 1;  // the limit; else the 0 (end) or -1 (failure) that ended it
    uint32_t digest = 2166136261u;
    while (got < limit) {
      // A read may give fewer bytes than asked, so only the total, the
      // digest and what stopped reading are the same however bytes arrive.
      long n = response.ReadBody(buf, std::min(cap, limit - got));
      if (n <= 0) {
        stop = n;
        break;
      }
      digest = Fnv1a(digest, std::string_view(buf, static_cast<size_t>(n)));
      got += static_cast<size_t>(n);
    }
    text.append("body ").append(std::to_string(got)).append(" ").append(std::to_string(stop));
    text.append(" ").append(std::to_string(digest)).append("\n");
  }
};

bool WriteFile(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ok = ::futimens(fd, times) == 0 && ok;
  return ::close(fd) == 0 && ok;
}

// The file service over a directory made on first use and removed at exit:
// a text file, a file larger than the connection's buffers, and a
// subdirectory with an index page and one without.
class FileSite {
 public:
  static FileSite& Get() {
    static FileSite site;
    return site;
  }
  http::Handler& Handler() { return router_; }

 private:
  FileSite() : files_(MakeRoot()) {
    if (!router_.Register("/", &files_)) __builtin_trap();
  }

  static std::string MakeRoot() {
    static std::string root;
    char dir[] = "/tmp/connection_fuzz.XXXXXX";
    if (::mkdtemp(dir) == nullptr) __builtin_trap();
    root = dir;
    std::string big;
    for (int i = 0; i < 5000; ++i) big.push_back(static_cast<char>('a' + i % 26));
    bool ok = WriteFile(root + "/a.txt", "hello, world\n") && WriteFile(root + "/big.bin", big) &&
              ::mkdir((root + "/site").c_str(), 0755) == 0 &&
              WriteFile(root + "/site/index.html", "<p>index</p>\n") &&
              ::mkdir((root + "/list").c_str(), 0755) == 0 && WriteFile(root + "/list/b.css", "p {}\n");
    if (!ok) __builtin_trap();
    std::atexit([] {
      for (const char* file : {"/a.txt", "/big.bin", "/site/index.html", "/list/b.css"}) {
        ::unlink((root + file).c_str());
      }
      ::rmdir((root + "/site").c_str());
      ::rmdir((root + "/list").c_str());
      ::rmdir(root.c_str());
    });
    return root;
  }

  fileserver::FileService files_;
  http::Router router_;
};

// Overwrites what legitimately differs between runs: the 29-byte value of
// every Date header, and every multipart boundary (random per reply).
void Normalise(std::string& out) {
  constexpr std::string_view kDate = "\r\nDate: ";
  constexpr size_t kDateSize = 29;
  for (size_t at = out.find(kDate); at != std::string::npos; at = out.find(kDate, at + 1)) {
    size_t value = at + kDate.size();
    if (value + kDateSize + 2 <= out.size() && out.compare(value + kDateSize, 2, "\r\n") == 0) {
      out.replace(value, kDateSize, kDateSize, 'D');
    }
  }
  constexpr std::string_view kBoundary = "multipart/byteranges; boundary=";
  for (size_t at = out.find(kBoundary); at != std::string::npos; at = out.find(kBoundary, at + 1)) {
    size_t begin = at + kBoundary.size();
    size_t end = begin;
    while (end < out.size() && std::isxdigit(static_cast<unsigned char>(out[end]))) ++end;
    if (end == begin) continue;
    std::string boundary = out.substr(begin, end - begin);
    std::string blank(boundary.size(), 'z');
    for (size_t b = out.find(boundary); b != std::string::npos; b = out.find(boundary, b + blank.size())) {
      out.replace(b, boundary.size(), blank);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderBytes || size - kHeaderBytes > kMaxStream) return 0;
  const bool files = (data[0] & 1) != 0;
  const uint8_t shape = data[1];
  const uint16_t seed = static_cast<uint16_t>(data[2] | (data[3] << 8));
  std::string_view stream(reinterpret_cast<const char*>(data) + kHeaderBytes, size - kHeaderBytes);

  EchoHandler echo;
  http::Handler& handler = files ? FileSite::Get().Handler() : echo;

  RecordingSink whole_sink;
  Outcome whole_end;
  {
    WholeSource source(stream);
    http::Connection connection(source, whole_sink, handler, "192.0.2.1:40000");
    whole_end = connection.Run();
    // Parked or waiting with no "not ready" answer.
    if (whole_end == Outcome::kParked || whole_end == Outcome::kWaitWritable) __builtin_trap();
  }

  ThrottledSink split_sink(data[0], seed);
  Outcome split_end;
  {
    SplitSource source(stream, shape, seed);
    http::Connection connection(source, split_sink, handler, "192.0.2.1:40000");
    size_t parks = 0;
    for (;;) {
      size_t reads_before = source.Reads();
      size_t sink_stalls_before = split_sink.NotReadyAnswers();
      split_end = connection.Run();
      if (split_end == Outcome::kWaitWritable) {
        // A wait for the sink must follow its "not ready"; otherwise no
        // readiness event would ever resume it.
        if (split_sink.NotReadyAnswers() == sink_stalls_before || !split_sink.LastWasNotReady()) __builtin_trap();
      } else if (split_end == Outcome::kParked) {
        // A park must follow a read that found nothing or emptied the
        // source, for the same reason.
        if (source.Reads() == reads_before || !source.Drained()) __builtin_trap();
      } else {
        break;
      }
      if (++parks > source.NotReadyAnswers() + source.Pieces() + split_sink.NotReadyAnswers() + 2) __builtin_trap();
    }
  }

  Normalise(whole_sink.Bytes());
  Normalise(split_sink.Bytes());
  if (whole_end != split_end) __builtin_trap();
  if (whole_sink.Bytes() != split_sink.Bytes()) __builtin_trap();
  return 0;
}
