/*
 * Drives a server over loopback TCP from the client side and judges what comes back. RunLoad()
 * runs many connections in one thread with epoll: received bytes gather in a slot,
 * ParseWireReply() turns them into status, headers and body, and the request's own check decides
 * whether the reply is right. Blocking helpers dial, send, read one piece or reset a single
 * connection. Others read a process's descriptors, threads and memory from /proc, and carry
 * results as name=value lines that ReportField() finds again.
 */
#include "tests/support/load.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

namespace support {
namespace {

// The steady clock has no meaningful zero, so only differences between two readings count; setting
// the system time does not disturb them.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Changes ASCII letters only, whatever the locale. ParseWireReply() stores header names in this
// form, which is what makes lookups independent of the server's capitals.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Parses a chunked body starting at `pos`; on kComplete sets `*end` past the
// final CRLF.
ParseOutcome ParseChunked(std::string_view buf, size_t pos, std::string* body, size_t* end) {
  // The caller passes the whole buffer again each time more bytes arrive, so parsing restarts from
  // the first chunk and a partial body from an earlier call must go.
  body->clear();
  for (;;) {
    size_t line_end = buf.find("\r\n", pos);
    if (line_end == std::string_view::npos) return ParseOutcome::kNeedMore;
    std::string_view line = buf.substr(pos, line_end - pos);
    // Drops a chunk extension: "5;a=b" becomes "5". Without a semicolon find() gives npos and the
    // line stays whole.
    line = line.substr(0, line.find(';'));
    // Sixteen hex digits are as many as a uint64_t holds, so the sum below cannot overflow.
    if (line.empty() || line.size() > 16) return ParseOutcome::kMalformed;
    uint64_t size = 0;
    for (char c : line) {
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return ParseOutcome::kMalformed;
      }
      // For "1a": 0 * 16 + 1 = 1, then 1 * 16 + 10 = 26 bytes.
      size = size * 16 + static_cast<uint64_t>(digit);
    }
    pos = line_end + 2;
    if (size == 0) {
      // Trailer fields, then the empty line.
      for (;;) {
        size_t e = buf.find("\r\n", pos);
        if (e == std::string_view::npos) return ParseOutcome::kNeedMore;
        // A CRLF right at `pos` means a line without content, which ends the trailer; other lines
        // are skipped unread.
        bool empty = e == pos;
        pos = e + 2;
        if (empty) {
          *end = pos;
          return ParseOutcome::kComplete;
        }
      }
    }
    // The 2 is the CRLF behind the chunk's data. Waiting for it as well lets the check below take
    // a mismatch as malformed, not as bytes still to come.
    if (buf.size() - pos < size + 2) return ParseOutcome::kNeedMore;
    body->append(buf.substr(pos, size));
    if (buf.substr(pos + size, 2) != "\r\n") return ParseOutcome::kMalformed;
    pos += size + 2;
  }
}

// Gives an empty string when the file cannot be opened, for instance because the process is gone.
std::string ReadProcFile(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Matches the key only at the start of a line, so the text must begin with a newline for its first
// line to count. The 2 skips that newline and the colon; strtol() then passes over blanks and
// stops before a unit such as "kB". A missing key gives -1.
long StatusNumber(const std::string& status, const std::string& key) {
  size_t at = status.find("\n" + key + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + key.size() + 2, nullptr, 10);
}

}  // namespace

ProcessUsage UsageOf(pid_t pid) {
  ProcessUsage usage;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(dir.c_str())) {
    // Counting starts from 0 only once the directory is open; if it cannot be opened, the field
    // keeps its initial value.
    usage.descriptors = 0;
    while (dirent* e = ::readdir(d)) {
      // Skips "." and "..", which are not descriptors.
      if (e->d_name[0] != '.') ++usage.descriptors;
    }
    ::closedir(d);
  }
  std::string status = "\n" + ReadProcFile(pid, "status");
  usage.threads = static_cast<int>(StatusNumber(status, "Threads"));
  usage.rss_kb = StatusNumber(status, "VmRSS");
  return usage;
}

// Polls every 20 ms until both figures are low enough or the time is up, and returns the last
// reading either way. The caller must compare it again to tell the two apart. At least one reading
// is taken, even with a time-out of 0.
ProcessUsage WaitForUsageAtMost(pid_t pid, int descriptors, int threads, int timeout_ms) {
  int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    ProcessUsage u = UsageOf(pid);
    if ((u.descriptors <= descriptors && u.threads <= threads) || NowMs() >= deadline) return u;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Raises the soft limit as far as the hard limit allows and does not lower it. The result is the
// limit in force, which may be less than `want`: asking for 20000 under a hard limit of 4096 gives
// 4096. -1 means it could not be read.
long RaiseDescriptorLimit(long want) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  if (lim.rlim_cur < static_cast<rlim_t>(want)) {
    lim.rlim_cur = std::min(lim.rlim_max, static_cast<rlim_t>(want));
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
  }
  return static_cast<long>(lim.rlim_cur);
}

int DialLoopback(int port, int receive_buffer) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  // Must come before connect(): the window scale is settled in the handshake, so a size set later
  // would not fully shape what the peer may send.
  if (receive_buffer > 0) ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr = LoopbackAddress(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// With a linger time of zero, close() drops unsent data and sends a reset in place of the normal
// end.
void CloseWithReset(int fd) {
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
}

// Goes on after partial sends and interruptions. False can come after some of the bytes have left,
// so the connection is then of no use for another request. MSG_NOSIGNAL turns a closed peer into
// that false rather than a SIGPIPE.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Makes one recv() at most, so a reply may need several calls. An empty result with `*closed`
// false means nothing came in time (or poll() failed); with `*closed` true, the peer ended the
// connection or it broke.
std::string ReadSome(int fd, int timeout_ms, bool* closed) {
  if (closed != nullptr) *closed = false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return "";
  std::vector<char> buf(1 << 16);
  ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  if (n <= 0) {
    if (closed != nullptr) *closed = true;
    return "";
  }
  return std::string(buf.data(), static_cast<size_t>(n));
}

// The name must be given in lower case. A missing header and one with an empty value both give "".
std::string WireReply::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

// Parses one reply from the start of `buf`, afresh on each call. `*consumed` is set only on
// kComplete and may be less than the buffer; `*out` may be half filled on other outcomes. The
// body's end is found by the first rule that fits: no body at all, chunked, Content-Length, or the
// close of the connection, which is why `peer_closed` matters.
ParseOutcome ParseWireReply(std::string_view buf, bool head_request, bool peer_closed, WireReply* out,
                            size_t* consumed) {
  size_t head_end = buf.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    // A head that has not ended within 1 MiB is given up as malformed, so a server that sends
    // endless headers cannot keep the caller waiting.
    return peer_closed || buf.size() > (1 << 20) ? ParseOutcome::kMalformed : ParseOutcome::kNeedMore;
  }
  *out = WireReply();
  // Keeps the CRLF of the last header line, so each line in the loop below has an end to find.
  std::string_view head = buf.substr(0, head_end + 2);
  size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  // "HTTP/1.1 200" is 12 characters: the space sits at index 8 and the three status digits at 9 to
  // 11.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') {
    return ParseOutcome::kMalformed;
  }
  out->status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  size_t pos = line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return ParseOutcome::kMalformed;
    std::string name = Lower(line.substr(0, colon));
    // emplace() leaves an existing entry alone, so the first of several headers with the same name
    // counts.
    out->headers.emplace(name, std::string(Trim(line.substr(colon + 1))));
  }
  size_t body_start = head_end + 4;
  // These replies end with their head even when they carry a Content-Length, as a reply to HEAD
  // may. Reading on by that length would wait for bytes that do not come.
  const bool no_body = head_request || out->status / 100 == 1 || out->status == 204 || out->status == 304;
  if (no_body) {
    *consumed = body_start;
    return ParseOutcome::kComplete;
  }
  if (Lower(out->Header("transfer-encoding")) == "chunked") {
    out->chunked = true;
    size_t end = 0;
    ParseOutcome o = ParseChunked(buf, body_start, &out->body, &end);
    if (o == ParseOutcome::kNeedMore && peer_closed) return ParseOutcome::kMalformed;
    if (o == ParseOutcome::kComplete) *consumed = end;
    return o;
  }
  if (out->headers.count("content-length") != 0) {
    const std::string& v = out->headers["content-length"];
    char* endp = nullptr;
    long long n = std::strtoll(v.c_str(), &endp, 10);
    // An empty value needs its own test, as strtoll() then stops at the terminator just as it does
    // after a full number. "12a" stops at the "a" and is refused.
    if (v.empty() || *endp != '\0' || n < 0) return ParseOutcome::kMalformed;
    out->has_length = true;
    out->content_length = n;
    if (buf.size() - body_start < static_cast<size_t>(n)) {
      return peer_closed ? ParseOutcome::kMalformed : ParseOutcome::kNeedMore;
    }
    out->body.assign(buf.substr(body_start, static_cast<size_t>(n)));
    *consumed = body_start + static_cast<size_t>(n);
    return ParseOutcome::kComplete;
  }
  // With no length given, only the close marks the end of the body; until then more may come.
  if (!peer_closed) return ParseOutcome::kNeedMore;
  out->body.assign(buf.substr(body_start));
  *consumed = buf.size();
  return ParseOutcome::kComplete;
}

std::string LoadResult::Summary() const {
  std::ostringstream s;
  s << "replies=" << replies << " wrong=" << wrong << " lost=" << lost << " connects=" << connects
    << " connect_failures=" << connect_failures << " unexpected_closes=" << unexpected_closes
    << " missing_closes=" << missing_closes << " timed_out=" << timed_out << " max_latency_ms=" << max_latency_ms
    << " seconds=" << seconds;
  for (const std::string& p : problems) s << "\n  " << p;
  return s.str();
}

// Each slot is one connection with at most one request outstanding. It goes from connecting
// through sending to reading, then on to its next request, to awaiting the server's close, or to
// holding once its quota is used up. `mix` must not be empty if there are requests to send, and
// slots point into it during the run.
LoadResult RunLoad(const LoadOptions& options, const std::vector<LoadRequest>& mix) {
  enum class State { kWaitingToConnect, kConnecting, kSending, kReading, kAwaitingClose, kHolding, kDone };
  struct Slot {
    int fd = -1;
    State state = State::kWaitingToConnect;
    int64_t quota = 0;
    const LoadRequest* current = nullptr;
    size_t sent = 0;
    std::string in;
    int64_t started_ms = 0;
    int64_t close_wait_since = 0;
  };
  LoadResult result;
  const int64_t start_ms = NowMs();
  const int64_t deadline = start_ms + options.timeout_ms;
  const int n = std::max(1, options.connections);
  std::vector<Slot> slots(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    // Spreads the remainder over the first slots: 10 requests on 4 connections give 3, 3, 2 and 2.
    slots[static_cast<size_t>(i)].quota = options.requests / n + (i < options.requests % n ? 1 : 0);
  }
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::deque<int> to_connect;
  for (int i = 0; i < n; ++i) to_connect.push_back(i);
  int connecting = 0;
  int64_t next_index = 0;
  // Keeps the first 20 texts only; the counters go on regardless.
  auto problem = [&](const std::string& text) {
    if (result.problems.size() < 20) result.problems.push_back(text);
  };
  // Replaces the events of a descriptor that is already registered. The event carries the slot's
  // index, not the descriptor, as a slot gets a new one on each reconnect.
  auto watch = [&](int i, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u32 = static_cast<uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_MOD, slots[static_cast<size_t>(i)].fd, &ev);
  };
  // Leaves state and quota as they are; the caller has to set the state that follows.
  auto close_slot = [&](int i) {
    Slot& s = slots[static_cast<size_t>(i)];
    if (s.fd >= 0) {
      ::epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
      ::close(s.fd);
    }
    s.fd = -1;
    s.in.clear();
    s.current = nullptr;
  };
  // Starts the next request on a connected slot, or parks the slot.
  auto next_request = [&](int i) {
    Slot& s = slots[static_cast<size_t>(i)];
    if (s.quota == 0) {
      s.state = State::kHolding;
      watch(i, EPOLLIN | EPOLLRDHUP);
      return;
    }
    --s.quota;
    // The counter is shared by all slots, so the mix is dealt in turn across connections: with 3
    // requests, the fourth one started anywhere is the first of the mix again.
    s.current = &mix[static_cast<size_t>(next_index++ % static_cast<int64_t>(mix.size()))];
    s.sent = 0;
    s.started_ms = NowMs();
    s.state = State::kSending;
    // Input is watched while sending too, so that a reply or a close that comes before the whole
    // request is out gets noticed.
    watch(i, EPOLLOUT | EPOLLIN);
  };
  auto after_close = [&](int i) {
    close_slot(i);
    Slot& s = slots[static_cast<size_t>(i)];
    if (s.quota > 0) {
      s.state = State::kWaitingToConnect;
      to_connect.push_back(i);
    } else {
      s.state = State::kDone;
    }
  };
  // Handles the bytes in hand; `closed` says the server has closed.
  auto consume = [&](int i, bool closed) {
    Slot& s = slots[static_cast<size_t>(i)];
    if (s.state == State::kSending || s.state == State::kReading) {
      WireReply reply;
      size_t used = 0;
      ParseOutcome o = ParseWireReply(s.in, s.current->head, closed, &reply, &used);
      if (o == ParseOutcome::kNeedMore) {
        if (!closed) return;
        o = ParseOutcome::kMalformed;
      }
      const LoadRequest& req = *s.current;
      if (o == ParseOutcome::kMalformed) {
        // Only the request in flight is lost; after_close() lets the rest of the quota go on over
        // a new connection.
        ++result.lost;
        problem(req.name + ": " + (closed ? "connection ended before a complete reply" : "malformed reply") +
                " after " + std::to_string(s.in.size()) + " bytes: " + s.in.substr(0, 200));
        after_close(i);
        return;
      }
      ++result.replies;
      ++result.per_kind[req.name];
      result.max_latency_ms = std::max(result.max_latency_ms, static_cast<int>(NowMs() - s.started_ms));
      std::string wrong = req.check ? req.check(reply) : "";
      if (!wrong.empty()) {
        ++result.wrong;
        problem(req.name + ": " + wrong);
      }
      s.in.erase(0, used);
      // With one request outstanding at a time, nothing may follow its reply. Leftovers are
      // cleared so that they are not taken for the start of the next one.
      if (!s.in.empty()) {
        ++result.wrong;
        problem(req.name + ": " + std::to_string(s.in.size()) + " bytes after the reply: " + s.in.substr(0, 80));
        s.in.clear();
      }
      const bool must_close = req.server_closes || Lower(reply.Header("connection")) == "close";
      if (must_close) {
        if (closed) {
          after_close(i);
        } else {
          s.state = State::kAwaitingClose;
          s.close_wait_since = NowMs();
          watch(i, EPOLLIN | EPOLLRDHUP);
        }
        return;
      }
      if (closed) {
        ++result.unexpected_closes;
        problem(req.name + ": connection ended after a reply that kept it");
        after_close(i);
        return;
      }
      next_request(i);
      return;
    }
    // Here the slot is holding or awaiting the close, and any byte is one too many.
    if (!s.in.empty()) {
      ++result.wrong;
      problem("bytes on a connection with no request outstanding: " + s.in.substr(0, 80));
      s.in.clear();
    }
    if (!closed) return;
    if (s.state == State::kHolding) {
      ++result.unexpected_closes;
      problem("a kept connection was ended by the server");
      close_slot(i);
      s.state = State::kDone;
      return;
    }
    after_close(i);  // kAwaitingClose: the expected end
  };

  std::vector<epoll_event> events(1024);
  std::vector<char> buf(1 << 16);
  for (;;) {
    while (!to_connect.empty() && connecting < options.connects_in_flight) {
      int i = to_connect.front();
      to_connect.pop_front();
      Slot& s = slots[static_cast<size_t>(i)];
      s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ++result.connects;
      if (s.fd < 0) {
        ++result.connect_failures;
        problem(std::string("socket: ") + std::strerror(errno));
        s.state = State::kDone;
        result.lost += s.quota;
        s.quota = 0;
        continue;
      }
      sockaddr_in addr = LoopbackAddress(options.port);
      int rc = ::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      // Registered before the result of connect() is acted on, because next_request() calls
      // watch(), which can only modify an existing registration.
      epoll_event ev{};
      ev.events = EPOLLOUT;
      ev.data.u32 = static_cast<uint32_t>(i);
      ::epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
      if (rc == 0) {
        next_request(i);
      } else if (errno == EINPROGRESS) {
        s.state = State::kConnecting;
        ++connecting;
      } else {
        ++result.connect_failures;
        problem(std::string("connect: ") + std::strerror(errno));
        close_slot(i);
        s.state = State::kDone;
        // A slot that cannot connect is not tried again, so its whole remaining quota counts as
        // lost.
        result.lost += s.quota;
        s.quota = 0;
      }
    }
    bool finished = to_connect.empty();
    for (const Slot& s : slots) {
      if (s.state != State::kHolding && s.state != State::kDone) finished = false;
    }
    if (finished) break;
    const int64_t now = NowMs();
    if (now >= deadline) {
      result.timed_out = true;
      break;
    }
    // Wakes at least every 100 ms, so that the deadline and the overdue closes are checked even
    // when no socket stirs.
    int ready = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int k = 0; k < ready; ++k) {
      int i = static_cast<int>(events[static_cast<size_t>(k)].data.u32);
      Slot& s = slots[static_cast<size_t>(i)];
      uint32_t ev = events[static_cast<size_t>(k)].events;
      if (s.fd < 0) continue;
      if (s.state == State::kConnecting) {
        --connecting;
        // Writability only says that the connect attempt is over; SO_ERROR says how it went.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          ++result.connect_failures;
          problem(std::string("connect: ") + std::strerror(err));
          close_slot(i);
          s.state = State::kDone;
          result.lost += s.quota;
          s.quota = 0;
          continue;
        }
        next_request(i);
        continue;
      }
      if (s.state == State::kSending && (ev & EPOLLOUT) != 0) {
        const std::string& bytes = s.current->bytes;
        ssize_t w = ::send(s.fd, bytes.data() + s.sent, bytes.size() - s.sent, MSG_NOSIGNAL);
        if (w > 0) s.sent += static_cast<size_t>(w);
        // Output is no longer watched once the request is out: the poll is level-triggered and
        // would report the writable socket on every round.
        if (s.sent == bytes.size()) {
          s.state = State::kReading;
          watch(i, EPOLLIN | EPOLLRDHUP);
        }
        // A failed send shows up as a close or reset on the read side.
      }
      if ((ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        bool closed = false;
        // Reads until the socket is empty, so that a reply and the close right behind it reach
        // consume() together.
        for (;;) {
          ssize_t r = ::recv(s.fd, buf.data(), buf.size(), 0);
          if (r > 0) {
            s.in.append(buf.data(), static_cast<size_t>(r));
            continue;
          }
          if (r == 0 || (errno != EAGAIN && errno != EINTR)) closed = true;
          if (r < 0 && errno == EINTR) continue;
          break;
        }
        consume(i, closed);
      }
    }
    // A connection that should have ended but did not, within 5 s.
    for (int i = 0; i < n; ++i) {
      Slot& s = slots[static_cast<size_t>(i)];
      // `now` was read before this round's events, so a slot that has just begun to wait gives
      // zero or less here.
      if (s.state == State::kAwaitingClose && now - s.close_wait_since > 5000) {
        ++result.missing_closes;
        problem("the server kept a connection it had to end");
        after_close(i);
      }
    }
  }
  // Runs while the held connections are still open, and also after a time-out.
  if (options.at_peak) options.at_peak();
  for (int i = 0; i < n; ++i) {
    Slot& s = slots[static_cast<size_t>(i)];
    // The quota drops when a request starts, so the one in flight is added apart: 3 unsent and 1
    // unanswered make 4 lost.
    if (s.state == State::kSending || s.state == State::kReading) ++result.lost;
    result.lost += s.quota;
    close_slot(i);
  }
  ::close(ep);
  result.seconds = static_cast<double>(NowMs() - start_ms) / 1000.0;
  return result;
}

// Newlines become '|' because ReportField() takes each line as one field.
Report& Report::Add(const std::string& name, const std::string& value) {
  std::string v = value;
  for (char& c : v) {
    if (c == '\n') c = '|';
  }
  text_ += name + "=" + v + "\n";
  return *this;
}

// The first line with the name wins. A missing field gives a text that holds the whole report, so
// a failed comparison shows what was there.
std::string ReportField(const std::string& report, const std::string& name) {
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  }
  return "<missing: " + name + "> in report: " + report;
}

}  // namespace support
