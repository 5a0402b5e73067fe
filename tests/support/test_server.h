// In-process server on an ephemeral loopback port, and a raw-socket client
// for exchanging exact bytes with it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fileserver/resolve.h"
#include "http/handler.h"
#include "http/router.h"
#include "http/server.h"

namespace support {

// Runs an HttpServer on 127.0.0.1 with an ephemeral port until destroyed.
// With a root directory it serves the real Router + FileService stack.
class TestServer {
 public:
  explicit TestServer(http::Handler& handler);
  explicit TestServer(std::string root);
  ~TestServer();
  uint16_t port() const { return server_->Port(); }
  http::HttpServer& server() { return *server_; }

 private:
  void Start(http::Handler& handler);
  std::unique_ptr<fileserver::FileService> files_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::HttpServer> server_;
  std::thread accept_thread_;
};

// A client connection; closes on destruction.
class Client {
 public:
  explicit Client(uint16_t port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Send(std::string_view bytes);
  void ShutdownSend();
  // Reads until the peer closes or `idle_ms` pass without new bytes.
  std::string ReadAll(int idle_ms = 1000);
  // Reads until at least `n` bytes are in hand (or close/timeout).
  std::string ReadAtLeast(size_t n, int timeout_ms = 3000);
  // True when the server closes the connection within `timeout_ms` (any
  // bytes that arrive meanwhile are appended to `*extra`).
  bool WaitClosed(int timeout_ms, std::string* extra = nullptr);
  // Reads one complete reply: head, then a body framed by Content-Length,
  // chunked coding, or (when `until_close`) the end of the connection.
  // `head_request` means no body follows. Returns the raw bytes, "" on
  // timeout.
  std::string ReadReply(bool head_request = false, int timeout_ms = 3000);

 private:
  int fd_ = -1;
  std::string pending_;
};

// A parsed reply.
struct Reply {
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // wire order
  std::string body;  // de-chunked
  bool chunked = false;
  std::string Header(std::string_view name) const;  // "" when absent
  bool Has(std::string_view name) const;
  std::vector<std::string> HeaderNames() const;
};
Reply ParseReply(const std::string& raw);

// Sends `request` on a fresh connection and returns every byte until the
// server closes or `idle_ms` pass without data.
std::string Exchange(uint16_t port, std::string_view request, int idle_ms = 1000);

// Number of descriptors open in this process.
int OpenDescriptorCount();

// A fresh temporary directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // Writes a file below the directory (parents created); returns its path.
  std::string Write(std::string_view relative, std::string_view contents);
  std::string Mkdir(std::string_view relative);

 private:
  std::string path_;
};

}  // namespace support
