// Runs one request through a handler in-process, with a recording
// connection in place of a socket, and parses the reply bytes.
#pragma once

#include <sys/uio.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/conn_io.h"
#include "http/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace testing_fileserver {

class RecordingSink : public http::ByteSink {
 public:
  bool WriteV(const struct iovec* iov, int count) override {
    for (int i = 0; i < count; ++i) data.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    return true;
  }
  std::string data;
};

struct Reply {
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string body;                                          // de-chunked
  std::string raw;

  // The value of the first header line named `name`, or "<absent>".
  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return "<absent>";
  }
  bool Has(std::string_view name) const { return Header(name) != "<absent>"; }
};

// Splits the recorded bytes of one reply. The body is what follows the
// head, de-chunked when the reply is chunked.
inline Reply ParseReply(std::string raw) {
  Reply r;
  r.raw = raw;
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return r;
  std::string_view head(raw.data(), head_end);
  size_t eol = head.find("\r\n");
  r.status_line = std::string(head.substr(0, eol));
  if (r.status_line.size() >= 12) r.status = std::stoi(r.status_line.substr(9, 3));
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    size_t colon = line.find(": ");
    if (colon != std::string_view::npos) {
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    }
  }
  std::string rest = raw.substr(head_end + 4);
  if (r.Header("Transfer-Encoding") == "chunked") {
    size_t pos = 0;
    for (;;) {
      size_t line_end = rest.find("\r\n", pos);
      if (line_end == std::string::npos) break;
      size_t n = std::stoul(rest.substr(pos, line_end - pos), nullptr, 16);
      if (n == 0) break;
      r.body += rest.substr(line_end + 2, n);
      pos = line_end + 2 + n + 2;
    }
  } else {
    r.body = rest;
  }
  return r;
}

struct RequestInput {
  std::string method = "GET";
  std::string path;  // decoded request path
  std::string raw_query;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Serve() runs `input` through `handler` on an HTTP/1.1 connection.
inline Reply Serve(http::Handler& handler, const RequestInput& input) {
  http::HttpRequest request;
  request.method = input.method;
  request.url.path = input.path;
  request.url.raw_path = input.path;
  request.url.raw_query = input.raw_query;
  request.target = input.path + (input.raw_query.empty() ? "" : "?" + input.raw_query);
  request.version_text = "HTTP/1.1";
  for (const auto& [name, value] : input.headers) request.headers.Add(name, value);
  RecordingSink sink;
  http::ConnWriter writer(sink);
  http::Response response(writer, request);
  handler.Serve(response, request);
  response.Finish();
  return ParseReply(sink.data);
}

inline Reply Get(http::Handler& handler, std::string path, std::string raw_query = "") {
  RequestInput input;
  input.path = std::move(path);
  input.raw_query = std::move(raw_query);
  return Serve(handler, input);
}

}  // namespace testing_fileserver
