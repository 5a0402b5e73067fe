/*
 * Runs an HTTP server inside the test process and talks to it over real loopback sockets, so tests
 * can check exact wire bytes. A server listens before its accept thread starts, and teardown stops
 * it, joins the thread and only then frees the handlers. On the client side, reads poll first and
 * then receive; bytes read past the end of one framed reply wait in pending_ for a later read. Raw
 * reply text is split into status, headers and body by a separate parser, which the framing code
 * also uses on the head alone. Temporary directories supply files to serve.
 */
#include "tests/support/test_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace support {
namespace {

// A steady clock keeps deadlines unaffected by changes to the system time.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TestServer::TestServer(http::Handler& handler) { Start(handler); }

// The router gets a raw pointer while files_ keeps ownership. Members are destroyed in reverse
// order of declaration, so server_ goes first, then router_, then files_.
TestServer::TestServer(std::string root) {
  files_ = std::make_unique<fileserver::FileService>(std::move(root));
  router_ = std::make_unique<http::Router>();
  if (!router_->Register("/", files_.get())) std::abort();
  Start(*router_);
}

void TestServer::Start(http::Handler& handler) {
  server_ = std::make_unique<http::HttpServer>("127.0.0.1", 0, handler);
  // Listening happens before the thread starts, so a failure aborts here and a client may connect
  // once the constructor returns.
  if (server_->Listen() != 0) std::abort();
  accept_thread_ = std::thread([this] { (void)server_->Serve(); });
}

TestServer::~TestServer() {
  // Connections left open by a test are given time to end; the objects
  // they use must outlive them.
  if (!server_->Stop(10000)) std::abort();
  // Destroying a std::thread that is still joinable would terminate the process.
  accept_thread_.join();
}

Client::Client(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    // Makes ok() report the failure and keeps the destructor from closing the descriptor twice.
    fd_ = -1;
  }
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into a false return instead of a SIGPIPE that would kill the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Closes only the sending half: the peer sees end of input, while replies can still be read.
void Client::ShutdownSend() { ::shutdown(fd_, SHUT_WR); }

std::string Client::ReadAll(int idle_ms) {
  std::string out = std::move(pending_);
  pending_.clear();
  char buf[65536];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    // The idle wait restarts after each receive, so a peer that keeps sending can hold this call
    // well beyond idle_ms.
    if (::poll(&p, 1, idle_ms) <= 0) return out;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string Client::ReadAtLeast(size_t want, int timeout_ms) {
  std::string out = std::move(pending_);
  pending_.clear();
  char buf[65536];
  // One deadline covers the whole call. With 3000 ms, data arriving after 1200 ms leaves at most
  // 1800 ms for the next poll.
  int64_t deadline = NowMs() + timeout_ms;
  while (out.size() < want) {
    int64_t left = deadline - NowMs();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool Client::WaitClosed(int timeout_ms, std::string* extra) {
  char buf[65536];
  int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A receive error, such as a reset, counts as closed just like an orderly end.
    if (n <= 0) return true;
    if (extra != nullptr) extra->append(buf, static_cast<size_t>(n));
  }
}

std::string Client::ReadReply(bool head_request, int timeout_ms) {
  std::string data = std::move(pending_);
  pending_.clear();
  char buf[65536];
  int64_t deadline = NowMs() + timeout_ms;
  // Adds one receive to data; false means timeout, close or error. All calls share the one
  // deadline.
  auto more = [&]() -> bool {
    int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!more()) return "";
  }
  head_end += 4;
  Reply head = ParseReply(data.substr(0, head_end));
  size_t end = head_end;
  // These replies end at the blank line even if their headers announce a length, so waiting for a
  // body would run into the timeout.
  bool no_body = head_request || head.status == 304 || head.status == 204 || head.status / 100 == 1;
  if (no_body) {
    end = head_end;
  } else if (head.Has("Content-Length")) {
    size_t len = std::stoull(head.Header("Content-Length"));
    while (data.size() < head_end + len) {
      if (!more()) return "";
    }
    end = head_end + len;
  } else if (head.Header("Transfer-Encoding") == "chunked") {
    size_t pos = head_end;
    for (;;) {
      size_t line_end;
      while ((line_end = data.find("\r\n", pos)) == std::string::npos) {
        if (!more()) return "";
      }
      size_t size = std::stoull(data.substr(pos, line_end - pos), nullptr, 16);
      // Skips the size line's CRLF, the data and the CRLF after it. For "5\r\nhello\r\n0\r\n\r\n"
      // at offset 0, line_end is 1 and pos becomes 10; the zero chunk then gives 11 + 2 + 0 + 2 =
      // 15, the full length.
      pos = line_end + 2 + size + 2;
      while (data.size() < pos) {
        if (!more()) return "";
      }
      if (size == 0) break;
    }
    end = pos;
  } else {
    while (more()) {
    }
    end = data.size();
  }
  // Bytes beyond this reply, such as the start of a pipelined one, are kept for the next read.
  pending_ = data.substr(end);
  return data.substr(0, end);
}

// Names match case-sensitively, and the first of any duplicates wins.
std::string Reply::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return "";
}

bool Reply::Has(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return true;
  }
  return false;
}

std::vector<std::string> Reply::HeaderNames() const {
  std::vector<std::string> names;
  for (const auto& [n, v] : headers) names.push_back(n);
  return names;
}

Reply ParseReply(const std::string& raw) {
  Reply r;
  size_t line_end = raw.find("\r\n");
  if (line_end == std::string::npos) return r;
  r.status_line = raw.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the code starts at offset 9, and 12 characters are the least that hold
  // all three digits. Shorter lines leave status at 0.
  if (r.status_line.size() >= 12) r.status = std::atoi(r.status_line.c_str() + 9);
  size_t pos = line_end + 2;
  for (;;) {
    size_t e = raw.find("\r\n", pos);
    if (e == std::string::npos || e == pos) {
      pos = e == std::string::npos ? raw.size() : e + 2;
      break;
    }
    std::string line = raw.substr(pos, e - pos);
    size_t colon = line.find(": ");
    if (colon != std::string::npos) r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    pos = e + 2;
  }
  std::string rest = raw.substr(std::min(pos, raw.size()));
  if (r.Header("Transfer-Encoding") == "chunked") {
    r.chunked = true;
    size_t p = 0;
    for (;;) {
      size_t e = rest.find("\r\n", p);
      if (e == std::string::npos) break;
      size_t size = std::stoull(rest.substr(p, e - p), nullptr, 16);
      if (size == 0) break;
      // append stops at the end of rest, so a truncated last chunk contributes the bytes that did
      // arrive.
      r.body.append(rest, e + 2, size);
      p = e + 2 + size + 2;
    }
  } else {
    r.body = rest;
  }
  return r;
}

std::string Exchange(uint16_t port, std::string_view request, int idle_ms) {
  Client c(port);
  // An empty result can mean a failed connection or send as well as a silent server.
  if (!c.ok() || !c.Send(request)) return "";
  return c.ReadAll(idle_ms);
}

int OpenDescriptorCount() {
  int count = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (::readdir(d) != nullptr) ++count;
  ::closedir(d);
  return count;
}

TempDir::TempDir() {
  // mkdtemp overwrites the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/orvane-test-XXXXXX";
  char* p = ::mkdtemp(tmpl);
  if (p == nullptr) std::abort();
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions a test may have removed so that cleanup works.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // chmod follows symbolic links, so links are skipped to leave targets outside the tree alone.
    // A directory is visited before its entries, so its mode is restored before the walk descends.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(std::string_view relative, std::string_view contents) {
  // An absolute argument would replace path_ altogether, so pass paths without a leading slash.
  std::filesystem::path p = std::filesystem::path(path_) / std::string(relative);
  std::filesystem::create_directories(p.parent_path());
  FILE* f = std::fopen(p.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(contents.data(), 1, contents.size(), f);
  std::fclose(f);
  return p.string();
}

std::string TempDir::Mkdir(std::string_view relative) {
  std::filesystem::path p = std::filesystem::path(path_) / std::string(relative);
  std::filesystem::create_directories(p);
  return p.string();
}

}  // namespace support
