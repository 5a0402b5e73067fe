#include "http/server.h"

#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "http/request.h"
#include "http/response.h"
#include "platform/sendfile.h"
#include "platform/signals.h"
#include "platform/socket.h"

namespace http {
namespace {

constexpr int64_t kBodyCloseLimit = 262144;
constexpr auto kCloseWait = std::chrono::milliseconds(500);
constexpr size_t kMaxTrace = 65536;

// Connection threads need little stack: buffers live in the connection
// object on the heap. Sanitizer builds need more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kConnectionStack = 1 << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kConnectionStack = 1 << 20;
#else
constexpr size_t kConnectionStack = 128 << 10;
#endif
#else
constexpr size_t kConnectionStack = 128 << 10;
#endif

class SocketSource : public ByteSource {
 public:
  explicit SocketSource(int fd) : fd_(fd) {}
  long ReadSome(char* buf, size_t cap) override { return platform::Read(fd_, buf, cap); }

 private:
  int fd_;
};

class SocketSink : public ByteSink {
 public:
  explicit SocketSink(int fd) : fd_(fd) {}
  bool WriteV(const struct iovec* iov, int count) override { return platform::WriteAll(fd_, iov, count); }
  int64_t SendFile(int fd, int64_t count) override { return platform::SendFileToSocket(fd_, fd, count); }

 private:
  int fd_;
};

std::string AcceptErrorText(int err) {
  const char* text = err == EMFILE ? "too many open files" : "too many open files in system";
  return text;
}

std::string DelayText(std::chrono::milliseconds delay) {
  long ms = static_cast<long>(delay.count());
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

std::string TraceText() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string trace;
  char** symbols = backtrace_symbols(frames, n);
  for (int i = 0; i < n && symbols != nullptr; ++i) {
    trace.append(symbols[i]);
    trace.push_back('\n');
  }
  std::free(symbols);
  if (trace.size() > kMaxTrace) trace.resize(kMaxTrace);
  return trace;
}

// The body-close rule, applied after every reply: reads what is left of a
// request body, within limits, so the connection can carry another
// request. Returns true when the body was closed before its end.
bool CloseRequestBody(HttpRequest& request) {
  RequestBody& body = request.body;
  if (body.Closed()) return false;
  bool early = false;
  if (body.AtEnd() || !body.HasBody() || (body.Declared() > 0 && request.close_requested)) {
    // nothing to read
  } else if (body.Declared() > 0 && body.Remaining() > kBodyCloseLimit) {
    early = true;
  } else {
    bool ended = false, failed = false;
    if (body.Discard(kBodyCloseLimit, &ended, &failed) == kBodyCloseLimit) early = true;
  }
  body.Close();
  return early;
}

struct ConnectionStart {
  HttpServer* server;
  int fd;
  std::string peer;
};

void CloseAfterWait(int fd) {
  platform::ShutdownSend(fd);
  std::this_thread::sleep_for(kCloseWait);
}

}  // namespace

void OperatorLog::Write(std::string_view message) {
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(prefix, static_cast<size_t>(n));
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> lock(mu);
  size_t done = 0;
  while (done < line.size()) {
    ssize_t w = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      // A standard error whose reader has gone ends the process.
      if (errno == EPIPE) platform::RaisePipeSignal();
      return;
    }
    done += static_cast<size_t>(w);
  }
}

HttpServer::HttpServer(std::string ip, uint16_t port, Handler& handler)
    : ip_(std::move(ip)), port_(port), handler_(handler) {}

HttpServer::~HttpServer() {
  if (listen_fd_ >= 0) platform::Close(listen_fd_);
}

int HttpServer::Listen() {
  uint16_t bound = 0;
  int fd = platform::ListenTcp4(ip_, port_, &bound);
  if (fd < 0) return -fd;
  listen_fd_ = fd;
  port_ = bound;
  return 0;
}

int HttpServer::Serve() {
  using std::chrono::milliseconds;
  milliseconds delay{0};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConnectionStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  for (;;) {
    std::string peer;
    int fd = platform::AcceptConnection(listen_fd_, &peer);
    if (fd < 0) {
      int err = -fd;
      if (platform::IsAbortedConnection(err)) continue;
      if (platform::IsDescriptorExhaustion(err)) {
        delay = delay.count() == 0 ? milliseconds(5) : std::min(delay * 2, milliseconds(1000));
        OperatorLog::Write("http: Accept error: accept tcp " + ip_ + ":" + std::to_string(port_) +
                           ": accept: " + AcceptErrorText(err) + "; retrying in " + DelayText(delay));
        std::this_thread::sleep_for(delay);
        continue;
      }
      pthread_attr_destroy(&attr);
      return err;
    }
    delay = milliseconds(0);
    platform::ConfigureConnection(fd);
    auto* start = new ConnectionStart{this, fd, std::move(peer)};
    active_.fetch_add(1);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
          std::unique_ptr<ConnectionStart> s(static_cast<ConnectionStart*>(arg));
          platform::BlockPipeSignalInThisThread();
          SocketSource source(s->fd);
          SocketSink sink(s->fd);
          s->server->ServeConnection(source, sink, s->fd, std::move(s->peer));
          platform::Close(s->fd);
          s->server->active_.fetch_sub(1);
          return nullptr;
        },
        start);
    if (rc != 0) {
      // No thread to serve it: the peer sees the connection close.
      platform::Close(fd);
      delete start;
      active_.fetch_sub(1);
    }
  }
}

bool HttpServer::Stop(int wait_ms) {
  if (listen_fd_ >= 0) platform::ShutdownListener(listen_fd_);
  for (int waited = 0; active_.load() > 0; waited += 5) {
    if (waited >= wait_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void HttpServer::ServeConnection(ByteSource& source, ByteSink& sink, int socket_fd, std::string peer) {
  struct Connection {
    Connection(ByteSource& src, ByteSink& snk) : reader(src), writer(snk) {}
    ConnReader reader;
    ConnWriter writer;
    HttpRequest request;
    ReplyStorage reply_storage;
  };
  auto conn = std::make_unique<Connection>(source, sink);
  std::string last_method;
  conn->request.peer = std::move(peer);
  for (;;) {
    HttpRequest& request = conn->request;
    HeadResult head = ReadRequestHead(conn->reader, last_method, request);
    if (head.status == HeadStatus::kEndOfInput || head.status == HeadStatus::kReadFailure) return;
    if (head.status == HeadStatus::kRejected) {
      (void)conn->writer.Write(RejectReplyBytes(head.reject));
      (void)conn->writer.Flush();
      if (head.reject == RejectKind::kHeadTooLarge && socket_fd >= 0) CloseAfterWait(socket_fd);
      return;
    }
    last_method = request.method;

    Response response(conn->writer, request, &conn->reply_storage);
    if (!response.ExpectDecision()) {
      CloseRequestBody(request);
      return;
    }
    try {
      handler_.Serve(response, request);
    } catch (const std::exception& e) {
      OperatorLog::Write("http: panic serving " + request.peer + ": " + e.what() + "\n" + TraceText());
      CloseRequestBody(request);
      (void)conn->writer.Flush();
      return;
    } catch (...) {
      OperatorLog::Write("http: panic serving " + request.peer + ": unknown exception\n" + TraceText());
      CloseRequestBody(request);
      (void)conn->writer.Flush();
      return;
    }
    response.Finish();
    if (CloseRequestBody(request)) response.MarkBodyClosedEarly();
    if (!response.MayReuse()) {
      if (socket_fd >= 0 && (response.RequestOverLimit() || response.BodyClosedEarly())) {
        CloseAfterWait(socket_fd);
      }
      return;
    }
    // Wait, without a time limit, for the start of the next request. An
    // idle connection holds no buffer block meanwhile.
    conn->reader.ReleaseIfEmpty();
    if (conn->reader.WaitFor(4) != 1) return;
  }
}

}  // namespace http
