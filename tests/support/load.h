// Load and fault helpers for the end-to-end robustness tests: a
// single-threaded epoll client that drives many keep-alive connections
// through a mix of requests and checks every reply, an incremental reply
// parser, and readings of a process's descriptors, threads and memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// What /proc says about a process.
struct ProcessUsage {
  int descriptors = -1;  // entries of /proc/<pid>/fd
  int threads = -1;      // "Threads:" of /proc/<pid>/status
  long rss_kb = -1;      // "VmRSS:" of /proc/<pid>/status
};
ProcessUsage UsageOf(pid_t pid);

// Polls until the process has at most `descriptors` descriptors and
// `threads` threads, or `timeout_ms` pass; returns the last reading.
ProcessUsage WaitForUsageAtMost(pid_t pid, int descriptors, int threads, int timeout_ms);

// Raises this process's soft descriptor limit to at least `want` when the
// hard limit allows it; returns the soft limit now in force.
long RaiseDescriptorLimit(long want);

// A blocking TCP connection to 127.0.0.1:`port`; -1 on failure.
// `receive_buffer` > 0 sets SO_RCVBUF before connecting.
int DialLoopback(int port, int receive_buffer = 0);

// Closes `fd` with a TCP reset instead of an orderly close.
void CloseWithReset(int fd);

// Sends all of `bytes` on a blocking socket; false on failure.
bool SendAll(int fd, std::string_view bytes);

// Waits up to `timeout_ms` for bytes and returns what one read gives; ""
// on time-out or when the peer has closed (`*closed` set).
std::string ReadSome(int fd, int timeout_ms, bool* closed = nullptr);

// A reply as it came off the wire.
struct WireReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, first value
  std::string body;                            // de-chunked
  bool chunked = false;
  bool has_length = false;
  int64_t content_length = -1;
  std::string Header(const std::string& lower_name) const;
};

enum class ParseOutcome { kComplete, kNeedMore, kMalformed };

// Parses one reply from the front of `buf`. `head_request` means the reply
// has no body; `peer_closed` completes a body that runs to the end of the
// connection. On kComplete `*consumed` is the reply's length in `buf`.
ParseOutcome ParseWireReply(std::string_view buf, bool head_request, bool peer_closed, WireReply* out,
                            size_t* consumed);

// One kind of request in a load mix. `check` returns "" when the reply is
// right, else what is wrong with it. `server_closes` says the server must end
// the connection after this reply (a rejected head, a request to close).
struct LoadRequest {
  std::string name;
  std::string bytes;
  bool head = false;
  bool server_closes = false;
  std::function<std::string(const WireReply&)> check;
};

struct LoadOptions {
  int port = 8093;
  int connections = 1;       // open at once
  int64_t requests = 0;      // in all, spread evenly over the connections
  int connects_in_flight = 512;
  int timeout_ms = 60000;    // for the whole run
  // Called after the last reply, while every kept connection is still open.
  std::function<void()> at_peak;
};

struct LoadResult {
  int64_t replies = 0;         // complete replies read
  int64_t wrong = 0;           // replies whose check failed
  int64_t lost = 0;            // requests without a complete reply
  int64_t connects = 0;
  int64_t connect_failures = 0;
  int64_t unexpected_closes = 0;  // connections the server ended unasked
  int64_t missing_closes = 0;     // connections the server kept though it had to end them
  int max_latency_ms = 0;
  double seconds = 0;
  bool timed_out = false;
  std::vector<std::string> problems;  // the first few, described
  std::map<std::string, int64_t> per_kind;
  bool Clean() const {
    return wrong == 0 && lost == 0 && connect_failures == 0 && unexpected_closes == 0 && missing_closes == 0 &&
           !timed_out;
  }
  std::string Summary() const;
};

// Runs `options.requests` requests from `mix` (request i of the run is
// mix[i % mix.size()]) over `options.connections` connections with epoll,
// one request at a time per connection; reconnects after replies that end
// their connection. Every connection is closed when it returns.
LoadResult RunLoad(const LoadOptions& options, const std::vector<LoadRequest>& mix);

// Lines "name=value" carry results out of a namespace child.
class Report {
 public:
  Report& Add(const std::string& name, const std::string& value);
  Report& Add(const std::string& name, long long value) { return Add(name, std::to_string(value)); }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};
// The value of `name` in a report, or a text saying it is missing.
std::string ReportField(const std::string& report, const std::string& name);

}  // namespace support
