// Hundreds of slow and stalled peers against the in-process server (real
// Router + FileService over a temporary directory): no connection waits for
// another, and no thread waits for the network, so the thread count does not
// grow with the number of stalled peers.
//
// Each case opens kPeers peers of one kind, each of which stops half-way
// through its request or reply, and waits until the server has taken up
// every one of them (it has read all they sent and, for a reader, started a
// reply that the peer does not take). Then:
//   - a fresh client's GET of a small file is answered completely within
//     kPromptMs, and so is one sent right behind the peers' arrival, within
//     kArrivalMs;
//   - the thread count (entries of /proc/self/task) never rises more than
//     kExtraThreads above its count before the peers came;
//   - a sample of the peers finally proceeds and gets its complete, correct
//     reply (byte-exact for the large file), and the connection then serves
//     another request, unless the server ends it by rule;
//   - once the peers are gone the descriptor count comes back to where it
//     started.
// The mixed case holds kMixedPerKind peers of every kind at once and then
// sends kParallelFresh fresh GETs in parallel.
//
// Whether the server has taken a peer up is read from the kernel's view of
// the server's end of the connection (/proc/net/tcp): nothing left unread
// in its receive queue, and for a reader, bytes waiting in its send queue.
// Every wait is bounded; no step sleeps for a fixed time.
//
// Bounds. The time bounds are multiplied by 5 in ASan and TSan builds;
// ORVANE_TIME_SCALE=<factor> sets the multiplier instead (a slow machine).
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tests/support/sanitized.h"
#include "tests/support/load.h"
#include "tests/support/test_server.h"

namespace {

using support::ParseOutcome;
using support::WireReply;

using support::kSanitized;

// Peers of one kind held at once.
constexpr int kPeers = 400;
// Peers of each kind held at once in the mixed case, and the fresh clients
// then sent in parallel.
constexpr int kMixedPerKind = 200;
constexpr int kParallelFresh = 50;
// Peers of each kind that finally proceed.
constexpr int kProceeding = 5;

// A fresh GET of a small file while the peers are stalled is complete
// within this bound, connect included; on loopback it takes about a
// millisecond.
constexpr int kPromptMs = 200;
// The same for a GET sent right behind the last peer's request, before the
// server has taken them up: the server may spend CPU time on the peers ahead
// of it, but never waits for their network. A server that starts a thread
// for each stalled peer, one tick at a time, keeps it waiting for seconds.
constexpr int kArrivalMs = 1000;
// Threads the server may add while the peers are stalled: a few workers or
// a disk pool, but nothing that grows with the number of peers.
constexpr int kExtraThreads = 16;
// Descriptors that may remain above the starting count once the peers are
// gone (a lazily opened pool); anything per connection shows as hundreds.
constexpr int kDescriptorSlack = 4;
// How long the server may take to take up all the peers, and to let go of
// them, before the case counts as failed (not a performance bound).
constexpr int kTakeUpMs = 10000;
constexpr int kSettleMs = 5000;
// A peer that proceeds has its reply within this bound (8 MiB through a
// small receive buffer included).
constexpr int kProceedMs = 10000;

constexpr size_t kBigSize = 8 << 20;
// The receive buffer of a reader, set before connecting so that the server
// fills it, and its own send buffer, at once.
constexpr int kSmallReceiveBuffer = 4096;
// The segment size a peer announces: an Ethernet path's. Over loopback the
// kernel would otherwise use 64 KiB segments and grow the server's send
// buffer of every stalled reader to 4 MiB, hundreds of which put the whole
// machine's TCP memory under pressure.
constexpr int kSegmentSize = 1460;
// What a reader that resets takes before it does.
constexpr size_t kLittle = 1000;

const std::string kSmallBody = "a small file, answered at once\n";
const std::string kGetSmall = "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

double TimeScale() {
  static const double scale = [] {
    const char* v = std::getenv("ORVANE_TIME_SCALE");
    if (v != nullptr) {
      double s = std::atof(v);
      if (s >= 1) return s;
    }
    return kSanitized ? 5.0 : 1.0;
  }();
  return scale;
}

int Scaled(int ms) { return static_cast<int>(ms * TimeScale()); }

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Up to `max` bytes of `bytes` for a message, CR and LF shown escaped.
std::string Shown(std::string_view bytes, size_t max = 120) {
  std::string out;
  for (char c : bytes.substr(0, max)) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Deterministic content that differs at every offset in a long run.
std::string Pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i ^ (i >> 8) ^ (i >> 16)) * 31 + 7);
  return out;
}

const std::string& BigBody() {
  static const std::string body = Pattern(kBigSize);
  return body;
}

// ---------------------------------------------------------------------------
// Readings of this process and of the kernel.

// Threads of this process: the test's own and the server's.
int ThreadCount() {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  int count = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(d);
  return count;
}

// The thread count before the peers came, and the most seen since.
struct ThreadWatch {
  int base = 0;
  int peak = 0;
  void Start() { base = peak = ThreadCount(); }
  void Sample() { peak = std::max(peak, ThreadCount()); }
};

// The server's end of a connection that the server still has open.
struct ServerEnd {
  bool half_closed = false;  // the server has ended its sending side
  uint64_t unsent = 0;       // in its send queue, not yet taken by the peer
  uint64_t unread = 0;       // in its receive queue, not yet read by the server
};

// The server's ends of the connections to `port` on 127.0.0.1 that are
// established, or whose sending side the server has ended while it keeps
// the socket open, keyed by the peer's port.
std::unordered_map<uint16_t, ServerEnd> ServerEnds(uint16_t port) {
  // Connection states as /proc/net/tcp numbers them.
  constexpr unsigned kEstablished = 0x01, kFinWait1 = 0x04, kFinWait2 = 0x05;
  std::unordered_map<uint16_t, ServerEnd> ends;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    unsigned local_port, remote_port, state;
    unsigned long long tx, rx, inode;
    if (std::sscanf(line.c_str(), " %*u: %*8X:%4X %*8X:%4X %2X %llX:%llX %*X:%*X %*X %*u %*u %llu", &local_port,
                    &remote_port, &state, &tx, &rx, &inode) != 6) {
      continue;
    }
    if (local_port != port) continue;
    // A socket the server has closed lingers without an inode.
    const bool half_closed = (state == kFinWait1 || state == kFinWait2) && inode != 0;
    if (state != kEstablished && !half_closed) continue;
    ends[static_cast<uint16_t>(remote_port)] = {half_closed, tx, rx};
  }
  return ends;
}

// A blocking connection to 127.0.0.1:`port` that announces kSegmentSize
// and, when `receive_buffer` > 0, has that receive buffer; -1 on failure.
int DialPeer(uint16_t port, int receive_buffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &kSegmentSize, sizeof kSegmentSize);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// Appends what one read gives, without waiting. False once the peer has
// ended the connection (`*reset` set when it did so with a reset).
bool ReadAvailable(int fd, std::string* out, bool* reset = nullptr) {
  char buf[1 << 16];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) {
    out->append(buf, static_cast<size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  if (reset != nullptr) *reset = n < 0;
  return false;
}

// Reads until `in` holds one complete reply, the peer ends the connection,
// or `deadline_ms` (on NowMs()) passes. On success the reply's bytes are
// taken off the front of `in`. Returns "" or what went wrong.
std::string ReadReply(int fd, std::string* in, WireReply* reply, int64_t deadline_ms) {
  bool open = true;
  for (;;) {
    size_t used = 0;
    ParseOutcome o = support::ParseWireReply(*in, false, !open, reply, &used);
    if (o == ParseOutcome::kComplete) {
      in->erase(0, used);
      return "";
    }
    if (o == ParseOutcome::kMalformed) return "malformed reply: " + Shown(*in);
    if (!open) return "connection ended after " + std::to_string(in->size()) + " bytes of a reply";
    int64_t left = deadline_ms - NowMs();
    if (left <= 0) return "no complete reply in time (" + std::to_string(in->size()) + " bytes came)";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 100))) > 0) open = ReadAvailable(fd, in);
  }
}

// ---------------------------------------------------------------------------
// Fresh clients.

struct Fresh {
  int ms = -1;          // from before the connect to the last byte of the reply
  std::string problem;  // "" when the reply was right
};

// One GET of the small file on a new connection, given up to `limit_ms`.
Fresh FreshGet(uint16_t port, int limit_ms) {
  Fresh out;
  const int64_t start = NowMs();
  int fd = support::DialLoopback(port);
  if (fd < 0) {
    out.problem = "connect failed";
    return out;
  }
  std::string in;
  WireReply reply;
  out.problem = support::SendAll(fd, kGetSmall) ? ReadReply(fd, &in, &reply, start + limit_ms) : "send failed";
  out.ms = static_cast<int>(NowMs() - start);
  ::close(fd);
  if (out.problem.empty() && (reply.status != 200 || reply.body != kSmallBody)) {
    out.problem = "status " + std::to_string(reply.status) + " body \"" + Shown(reply.body) + "\"";
  }
  return out;
}

// `count` GETs of the small file on new connections, all at once, each
// timed from the common start to its own last byte; given up to `limit_ms`
// in all.
std::vector<Fresh> FreshGetsInParallel(uint16_t port, int count, int limit_ms) {
  struct Client {
    int fd = -1;
    bool connected = false;
    bool done = false;
    std::string in;
  };
  std::vector<Fresh> out(static_cast<size_t>(count));
  std::vector<Client> clients(static_cast<size_t>(count));
  const int64_t start = NowMs();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int pending = 0;
  for (int i = 0; i < count; ++i) {
    Client& c = clients[static_cast<size_t>(i)];
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0 || (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)) {
      out[static_cast<size_t>(i)].problem = "connect failed";
      c.done = true;
      continue;
    }
    ++pending;
  }
  while (pending > 0 && NowMs() < start + limit_ms) {
    std::vector<pollfd> polls;
    std::vector<size_t> which;
    for (size_t i = 0; i < clients.size(); ++i) {
      if (clients[i].done) continue;
      polls.push_back({clients[i].fd, static_cast<short>(clients[i].connected ? POLLIN : POLLOUT), 0});
      which.push_back(i);
    }
    if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
    for (size_t k = 0; k < polls.size(); ++k) {
      if (polls[k].revents == 0) continue;
      Client& c = clients[which[k]];
      Fresh& f = out[which[k]];
      if (!c.connected) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        c.connected = true;
        // The request is far smaller than an empty send buffer.
        if (err != 0 ||
            ::send(c.fd, kGetSmall.data(), kGetSmall.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kGetSmall.size())) {
          f.problem = "connect or send failed";
          c.done = true;
          --pending;
        }
        continue;
      }
      const bool open = ReadAvailable(c.fd, &c.in);
      WireReply reply;
      size_t used = 0;
      ParseOutcome o = support::ParseWireReply(c.in, false, !open, &reply, &used);
      if (o == ParseOutcome::kNeedMore) continue;
      f.ms = static_cast<int>(NowMs() - start);
      if (o == ParseOutcome::kMalformed) {
        f.problem = "malformed or cut reply: " + Shown(c.in);
      } else if (reply.status != 200 || reply.body != kSmallBody) {
        f.problem = "status " + std::to_string(reply.status) + " body \"" + Shown(reply.body) + "\"";
      }
      c.done = true;
      --pending;
    }
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    if (!clients[i].done) out[i].problem = "no complete reply within " + std::to_string(limit_ms) + " ms";
    if (clients[i].fd >= 0) ::close(clients[i].fd);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Kinds of slow peers.

// What a peer reads while it is stalled.
enum class Hears {
  kNothing,       // it reads nothing
  kSomeOfReply,   // kLittle bytes or more of its reply, then no more
  kInterimReply,  // "100 Continue"
  kWholeReply,    // a complete final reply
};

// How the server's end shows that the server has taken the peer up.
enum class TakenUp {
  kReplyWaits,   // everything read, and reply bytes wait for the peer
  kBodyAwaited,  // everything read; the server waits for the rest of a body
};

enum class BodyIs { kAnything, kEmpty, kSmallFile, kBigFile };

struct ExpectedReply {
  int status;
  BodyIs body;
};

// What the server does with the connection once the peer has proceeded.
enum class Afterwards { kKeepsIt, kEndsIt };

// How the case lets go of its peers.
enum class Leave { kClose, kReset };

struct PeerKind {
  std::string description = "";
  std::string request = "";  // sent at once; the peer then stalls
  int receive_buffer = 0;    // 0: the system's
  Hears hears = Hears::kNothing;
  TakenUp taken_up = TakenUp::kBodyAwaited;
  bool proceeds = true;   // a sample finally completes the exchange
  std::string rest = "";  // what it then sends
  // Every reply on the connection from the start, in order.
  std::vector<ExpectedReply> replies = {};
  Afterwards afterwards = Afterwards::kKeepsIt;
  Leave leave = Leave::kClose;
};

void PrintTo(const PeerKind& kind, std::ostream* os) { *os << kind.description; }

const std::vector<PeerKind>& Kinds() {
  static const std::vector<PeerKind> kinds = {
      {.description = "ReaderThatNeverReads",
       .request = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n",
       .receive_buffer = kSmallReceiveBuffer,
       .taken_up = TakenUp::kReplyWaits,
       .replies = {{200, BodyIs::kBigFile}}},
      {.description = "ReaderThatResetsMidReply",
       .request = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n",
       .receive_buffer = kSmallReceiveBuffer,
       .hears = Hears::kSomeOfReply,
       .taken_up = TakenUp::kReplyWaits,
       .proceeds = false,
       .replies = {{200, BodyIs::kBigFile}},
       .leave = Leave::kReset},
      {.description = "BodySentSlowly",
       .request = "POST /small.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nb",
       .rest = std::string(999, 'b'),
       .replies = {{200, BodyIs::kSmallFile}}},
      {.description = "ContinueThenNoBody",
       .request = "OPTIONS * HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1000\r\n\r\n",
       .hears = Hears::kInterimReply,
       .rest = std::string(1000, 'c'),
       .replies = {{100, BodyIs::kEmpty}, {200, BodyIs::kEmpty}}},
      {.description = "ChunkCutMidChunk",
       .request = "POST /small.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       .rest = "cde\r\n0\r\n\r\n",
       .replies = {{200, BodyIs::kSmallFile}}},
      // The 417 comes at once; the server then reads and drops the announced
      // body before it closes, so that its close does not reset the reply.
      {.description = "UnmetExpectationBodyNeverSent",
       .request = "GET /small.txt HTTP/1.1\r\nHost: x\r\nExpect: something\r\nContent-Length: 1000\r\n\r\n",
       .hears = Hears::kWholeReply,
       .rest = std::string(1000, 'e'),
       .replies = {{417, BodyIs::kAnything}},
       .afterwards = Afterwards::kEndsIt},
      // The server reads up to 4096 bytes of a body to OPTIONS *.
      {.description = "OptionsBodyCutShort",
       .request = "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'o'),
       .rest = std::string(990, 'o'),
       .replies = {{200, BodyIs::kEmpty}}},
  };
  return kinds;
}

std::string CheckBody(BodyIs want, const std::string& body) {
  switch (want) {
    case BodyIs::kAnything:
      return "";
    case BodyIs::kEmpty:
      return body.empty() ? "" : "a body of " + std::to_string(body.size()) + " bytes where none belongs";
    case BodyIs::kSmallFile:
      return body == kSmallBody ? "" : "body \"" + Shown(body) + "\" instead of the small file";
    case BodyIs::kBigFile:
      if (body.size() != BigBody().size()) {
        return "body of " + std::to_string(body.size()) + " bytes instead of " + std::to_string(BigBody().size());
      }
      if (body != BigBody()) {
        auto diff = std::mismatch(body.begin(), body.end(), BigBody().begin());
        return "body differs from the file at byte " + std::to_string(diff.first - body.begin());
      }
      return "";
  }
  return "";
}

std::string CheckReply(const ExpectedReply& want, const WireReply& got) {
  if (got.status != want.status) {
    return "status " + std::to_string(got.status) + " instead of " + std::to_string(want.status);
  }
  return CheckBody(want.body, got.body);
}

struct Peer {
  const PeerKind* kind = nullptr;
  int fd = -1;
  uint16_t port = 0;     // its own, as the server's end sees it
  std::string received;  // read and not yet consumed
  bool heard = false;    // has read what it reads while stalled
  bool taken_up = false;
  bool ended = false;  // the server ended the connection while stalled
};

// Connects and sends the kind's request; fd -1 on failure.
Peer OpenPeer(uint16_t server_port, const PeerKind& kind) {
  Peer p;
  p.kind = &kind;
  p.heard = kind.hears == Hears::kNothing;
  p.fd = DialPeer(server_port, kind.receive_buffer);
  if (p.fd < 0) return p;
  p.port = LocalPort(p.fd);
  if (!support::SendAll(p.fd, kind.request)) {
    ::close(p.fd);
    p.fd = -1;
  }
  return p;
}

bool HasHeard(const Peer& p) {
  switch (p.kind->hears) {
    case Hears::kNothing:
      return true;
    case Hears::kSomeOfReply:
      return p.received.size() >= kLittle;
    case Hears::kInterimReply:
      return p.received.size() >= kContinue.size();
    case Hears::kWholeReply: {
      WireReply reply;
      size_t used = 0;
      return support::ParseWireReply(p.received, false, false, &reply, &used) == ParseOutcome::kComplete;
    }
  }
  return false;
}

// What is wrong with what a stalled peer has read ("" when nothing).
std::string CheckHeard(const Peer& p) {
  if (p.ended) return "the server ended the connection of a stalled peer";
  WireReply reply;
  size_t used = 0;
  switch (p.kind->hears) {
    case Hears::kNothing:
      return "";
    case Hears::kSomeOfReply:
      // Parsed as a reply to HEAD: the head alone.
      if (support::ParseWireReply(p.received, true, false, &reply, &used) != ParseOutcome::kComplete) {
        return "no reply head in the first " + std::to_string(p.received.size()) + " bytes";
      }
      return reply.status == 200 ? "" : "status " + std::to_string(reply.status);
    case Hears::kInterimReply:
      return p.received == kContinue ? "" : "heard \"" + Shown(p.received) + "\" instead of 100 Continue";
    case Hears::kWholeReply:
      if (support::ParseWireReply(p.received, false, false, &reply, &used) != ParseOutcome::kComplete) {
        return "no complete reply";
      }
      return CheckReply(p.kind->replies.front(), reply);
  }
  return "";
}

// Whether the server holds the peer's connection: established, or, when
// its reply ends the connection anyway, with the server's sending side
// ended while it still reads.
bool Holds(const Peer& p, const ServerEnd& end) {
  return !end.half_closed || p.kind->afterwards == Afterwards::kEndsIt;
}

bool IsTakenUp(const Peer& p, const ServerEnd& end) {
  if (!Holds(p, end) || end.unread != 0) return false;
  return p.kind->taken_up == TakenUp::kBodyAwaited || end.unsent > 0;
}

// Reads what the peers read while stalled, and looks at the server's ends,
// until every peer has heard its part and been taken up, or until
// `deadline_ms`. Samples the thread count throughout. Returns how many are
// done.
int WaitUntilStalled(std::vector<Peer>& peers, uint16_t server_port, int64_t deadline_ms, ThreadWatch& threads) {
  int64_t next_look = 0;
  for (;;) {
    threads.Sample();
    std::vector<pollfd> polls;
    std::vector<Peer*> listening;
    int done = 0;
    for (Peer& p : peers) {
      if (!p.heard) {
        polls.push_back({p.fd, POLLIN, 0});
        listening.push_back(&p);
      }
      if (p.heard && p.taken_up) ++done;
    }
    if (done == static_cast<int>(peers.size()) || NowMs() >= deadline_ms) return done;
    if (!polls.empty() && ::poll(polls.data(), polls.size(), 10) > 0) {
      for (size_t k = 0; k < polls.size(); ++k) {
        if (polls[k].revents == 0) continue;
        Peer& p = *listening[k];
        if (!ReadAvailable(p.fd, &p.received)) {
          p.ended = true;
          p.heard = true;  // nothing more to hear; CheckHeard() reports it
          continue;
        }
        p.heard = HasHeard(p);
      }
    }
    if (NowMs() < next_look) {
      if (polls.empty()) ::poll(nullptr, 0, 5);
      continue;
    }
    next_look = NowMs() + 20;
    const auto ends = ServerEnds(server_port);
    for (Peer& p : peers) {
      if (p.taken_up) continue;
      auto it = ends.find(p.port);
      if (it != ends.end() && IsTakenUp(p, it->second)) p.taken_up = true;
    }
  }
}

// How many of `peers` the server still holds.
int StillHeld(const std::vector<Peer>& peers, uint16_t server_port) {
  const auto ends = ServerEnds(server_port);
  int held = 0;
  for (const Peer& p : peers) {
    auto it = ends.find(p.port);
    held += p.fd >= 0 && it != ends.end() && Holds(p, it->second) ? 1 : 0;
  }
  return held;
}

// Completes a stalled peer's exchange and checks every reply on its
// connection. Returns "" or what went wrong.
std::string Proceed(Peer& p) {
  const PeerKind& kind = *p.kind;
  const int64_t deadline = NowMs() + Scaled(kProceedMs);
  if (!kind.rest.empty() && !support::SendAll(p.fd, kind.rest)) return "sending the rest failed";
  WireReply reply;
  for (size_t i = 0; i < kind.replies.size(); ++i) {
    std::string wrong = ReadReply(p.fd, &p.received, &reply, deadline);
    if (wrong.empty()) wrong = CheckReply(kind.replies[i], reply);
    if (!wrong.empty()) return "reply " + std::to_string(i + 1) + ": " + wrong;
  }
  if (kind.afterwards == Afterwards::kEndsIt) {
    std::string extra = std::move(p.received);
    bool reset = false;
    for (bool open = true; open;) {
      if (NowMs() >= deadline) return "the server kept a connection it ends by rule";
      pollfd poll_fd{p.fd, POLLIN, 0};
      if (::poll(&poll_fd, 1, 100) > 0) open = ReadAvailable(p.fd, &extra, &reset);
    }
    if (reset) return "the connection was reset, not closed, after the body was sent";
    if (!extra.empty()) return std::to_string(extra.size()) + " bytes after the last reply";
    return "";
  }
  if (!p.received.empty()) return std::to_string(p.received.size()) + " bytes after the last reply";
  if (reply.Header("connection") == "close") return "the last reply ends a connection that may carry another request";
  WireReply next;
  std::string wrong = support::SendAll(p.fd, kGetSmall) ? ReadReply(p.fd, &p.received, &next, deadline)
                                                        : "sending the next request failed";
  if (wrong.empty()) wrong = CheckReply({200, BodyIs::kSmallFile}, next);
  return wrong.empty() ? "" : "next request on the connection: " + wrong;
}

void LetGo(std::vector<Peer>& peers) {
  for (Peer& p : peers) {
    if (p.fd < 0) continue;
    if (p.kind->leave == Leave::kReset) {
      support::CloseWithReset(p.fd);
    } else {
      ::close(p.fd);
    }
    p.fd = -1;
  }
}

// Indices of `count` peers spread over `size`.
std::vector<size_t> Spread(size_t size, int count) {
  std::vector<size_t> out;
  for (int i = 0; i < count; ++i) out.push_back(size * static_cast<size_t>(i) / static_cast<size_t>(count));
  return out;
}

std::string Worst(const std::vector<Fresh>& fresh, int* worst_ms) {
  std::string problems;
  *worst_ms = 0;
  for (size_t i = 0; i < fresh.size(); ++i) {
    *worst_ms = std::max(*worst_ms, fresh[i].ms);
    if (!fresh[i].problem.empty() && problems.size() < 400) {
      problems += "client " + std::to_string(i) + ": " + fresh[i].problem + "; ";
    }
  }
  return problems;
}

// ---------------------------------------------------------------------------

class SlowPeersTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new support::TempDir();
    dir_->Write("small.txt", kSmallBody);
    dir_->Write("big.bin", BigBody());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Raises the descriptor limit for `peers` peers: both ends of each
  // connection live in this process, and a reader's reply holds its file
  // open. Returns "" or why the limit cannot be raised so far.
  static std::string RaiseLimitFor(int peers) {
    const long need = 4L * peers + 256;
    const long limit = support::RaiseDescriptorLimit(need);
    if (limit >= need) return "";
    return "needs " + std::to_string(need) + " descriptors for " + std::to_string(peers) +
           " peers; the hard limit allows " + std::to_string(limit);
  }

  // Starts the server and takes the starting counts after one small and one
  // large reply, so that what those start once (the media types, a pool) is
  // in place. Returns "" or what went wrong.
  std::string StartServer() {
    server_ = std::make_unique<support::TestServer>(dir_->path());
    port_ = server_->port();
    {
      support::Client warm(port_);
      std::string small = warm.ok() && warm.Send(kGetSmall) ? warm.ReadReply() : "";
      std::string big =
          warm.Send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n") ? warm.ReadReply(false, Scaled(kProceedMs)) : "";
      if (support::ParseReply(small).body != kSmallBody || support::ParseReply(big).body != BigBody()) {
        return "the server did not serve the two files before the peers came";
      }
    }
    if (!WaitNoConnections(Scaled(kSettleMs))) return "the warm-up connection did not end";
    base_descriptors_ = support::OpenDescriptorCount();
    threads_.Start();
    return "";
  }

  void TearDown() override {
    // Whatever the case left open goes first: TestServer's destructor waits
    // for every connection to end.
    LetGo(peers_);
    if (server_ != nullptr) {
      EXPECT_TRUE(WaitNoConnections(Scaled(kSettleMs)))
          << server_->server().ActiveConnections() << " connections still open " << Scaled(kSettleMs)
          << " ms after every peer had gone";
    }
    server_.reset();
  }

  bool WaitNoConnections(int limit_ms) {
    const int64_t deadline = NowMs() + limit_ms;
    while (server_->server().ActiveConnections() > 0) {
      if (NowMs() >= deadline) return false;
      threads_.Sample();
      ::poll(nullptr, 0, 5);
    }
    return true;
  }

  // Opens `count` peers of each kind in `kinds` into peers_, interleaved,
  // sampling the thread count as they come. Returns how many opened.
  size_t OpenPeers(const std::vector<const PeerKind*>& kinds, int count) {
    for (int i = 0; i < count; ++i) {
      for (const PeerKind* kind : kinds) {
        Peer p = OpenPeer(port_, *kind);
        if (p.fd < 0) {
          ADD_FAILURE() << kind->description << ": peer " << i << " could not connect and send its request";
          return peers_.size();
        }
        peers_.push_back(std::move(p));
      }
      if (i % 25 == 0) threads_.Sample();
    }
    return peers_.size();
  }

  struct Counts {
    int descriptors = 0;
    int threads = 0;
  };
  // Descriptor and thread counts once the peers are gone: back within
  // their allowances, or the last readings after `limit_ms`.
  Counts CountsAfterLetGo(int limit_ms) {
    const int64_t deadline = NowMs() + limit_ms;
    for (;;) {
      Counts now{support::OpenDescriptorCount(), ThreadCount()};
      threads_.peak = std::max(threads_.peak, now.threads);
      if ((now.descriptors <= base_descriptors_ + kDescriptorSlack && now.threads <= threads_.base + kExtraThreads) ||
          NowMs() >= deadline) {
        return now;
      }
      ::poll(nullptr, 0, 10);
    }
  }

  void ExpectLetGo(const Counts& after, const std::string& peers) {
    EXPECT_LE(after.descriptors, base_descriptors_ + kDescriptorSlack)
        << after.descriptors << " descriptors open " << Scaled(kSettleMs) << " ms after " << peers
        << " peers had gone (" << base_descriptors_ << " before they came)";
    EXPECT_LE(after.threads, threads_.base + kExtraThreads)
        << after.threads << " threads " << Scaled(kSettleMs) << " ms after " << peers << " peers had gone ("
        << threads_.base << " before they came)";
  }

  std::string ThreadText(int peers) const {
    return "threads peaked at " + std::to_string(threads_.peak) + " with " + std::to_string(peers) + " slow peers (" +
           std::to_string(threads_.base) + " before they came; at most " +
           std::to_string(threads_.base + kExtraThreads) + " allowed)";
  }

  static support::TempDir* dir_;
  std::unique_ptr<support::TestServer> server_;
  uint16_t port_ = 0;
  std::vector<Peer> peers_;
  int base_descriptors_ = 0;
  ThreadWatch threads_;
};

support::TempDir* SlowPeersTest::dir_ = nullptr;

class SlowPeerKindTest : public SlowPeersTest, public testing::WithParamInterface<PeerKind> {};

TEST_P(SlowPeerKindTest, StalledByTheHundredsDelayNobodyAndHoldNoThread) {
  const PeerKind& kind = GetParam();
  if (std::string why = RaiseLimitFor(kPeers); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(StartServer(), "");

  ASSERT_EQ(OpenPeers({&kind}, kPeers), static_cast<size_t>(kPeers)) << "peers opened";
  std::vector<Peer>& peers = peers_;
  const int64_t opened_at = NowMs();
  // Right behind the peers: the server has not taken them up yet.
  const Fresh arrival = FreshGet(port_, Scaled(kTakeUpMs));
  threads_.Sample();

  const int stalled = WaitUntilStalled(peers, port_, NowMs() + Scaled(kTakeUpMs), threads_);
  const int64_t take_up_ms = NowMs() - opened_at;
  EXPECT_EQ(stalled, kPeers) << "the server took up only " << stalled << " of " << kPeers << " " << kind.description
                             << " peers within " << take_up_ms << " ms";
  int wrong_heard = 0;
  std::string first_wrong;
  for (const Peer& p : peers) {
    std::string wrong = CheckHeard(p);
    if (wrong.empty()) continue;
    if (wrong_heard++ == 0) first_wrong = wrong;
  }
  EXPECT_EQ(wrong_heard, 0) << wrong_heard << " stalled peers heard the wrong thing; the first: " << first_wrong;

  std::vector<Fresh> stalled_gets;
  for (int i = 0; i < 3; ++i) {
    stalled_gets.push_back(FreshGet(port_, Scaled(kTakeUpMs)));
    threads_.Sample();
  }
  int stalled_worst = 0;
  const std::string stalled_problems = Worst(stalled_gets, &stalled_worst);
  const int peak_while_stalled = threads_.peak;
  const int held = StillHeld(peers, port_);

  EXPECT_EQ(held, kPeers) << "the server let go of " << kPeers - held << " of " << kPeers << " stalled "
                          << kind.description << " peers";
  EXPECT_EQ(arrival.problem, "") << "fresh GET right behind " << kPeers << " " << kind.description << " peers";
  EXPECT_LE(arrival.ms, Scaled(kArrivalMs))
      << "fresh GET right behind " << kPeers << " " << kind.description << " peers took " << arrival.ms
      << " ms (the server had taken up " << stalled << " of them " << take_up_ms << " ms after the last one's request)";
  EXPECT_EQ(stalled_problems, "") << "fresh GETs while " << kPeers << " " << kind.description << " peers stalled";
  EXPECT_LE(stalled_worst, Scaled(kPromptMs))
      << "fresh GET while " << kPeers << " " << kind.description << " peers stalled took " << stalled_worst << " ms";
  EXPECT_LE(threads_.peak, threads_.base + kExtraThreads) << ThreadText(kPeers);

  if (kind.proceeds) {
    for (size_t i : Spread(peers.size(), kProceeding)) {
      EXPECT_EQ(Proceed(peers[i]), "") << kind.description << " peer " << i << " of " << kPeers
                                       << ", proceeding after the stall";
      threads_.Sample();
    }
  }

  LetGo(peers);
  const Fresh after = FreshGet(port_, Scaled(kTakeUpMs));
  EXPECT_EQ(after.problem, "") << "fresh GET once the " << kind.description << " peers had gone";
  EXPECT_LE(after.ms, Scaled(kPromptMs)) << "fresh GET once the " << kind.description << " peers had gone took "
                                         << after.ms << " ms";
  const Counts counts_after = CountsAfterLetGo(Scaled(kSettleMs));
  ExpectLetGo(counts_after, std::to_string(kPeers) + " " + kind.description);

  std::cout << "[ measured ] " << kind.description << ": " << stalled << " of " << kPeers << " peers taken up after "
            << take_up_ms << " ms; fresh GET on arrival " << arrival.ms << " ms, while stalled worst " << stalled_worst
            << " ms, after " << after.ms << " ms; threads " << threads_.base << " -> peak while stalled "
            << peak_while_stalled << ", after " << counts_after.threads << "; descriptors " << base_descriptors_
            << " -> " << counts_after.descriptors << " after" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Kinds, SlowPeerKindTest, testing::ValuesIn(Kinds()),
                         [](const auto& info) { return info.param.description; });

// Every kind at once, then fresh clients in parallel.
TEST_F(SlowPeersTest, EveryKindAtOnceThenFreshClientsInParallel) {
  std::vector<const PeerKind*> kinds;
  for (const PeerKind& kind : Kinds()) kinds.push_back(&kind);
  const int total = kMixedPerKind * static_cast<int>(kinds.size());
  if (std::string why = RaiseLimitFor(total); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(StartServer(), "");

  ASSERT_EQ(OpenPeers(kinds, kMixedPerKind), static_cast<size_t>(total)) << "peers opened";
  std::vector<Peer>& peers = peers_;
  const int64_t opened_at = NowMs();
  const Fresh arrival = FreshGet(port_, Scaled(kTakeUpMs));
  threads_.Sample();

  const int stalled = WaitUntilStalled(peers, port_, NowMs() + Scaled(kTakeUpMs), threads_);
  const int64_t take_up_ms = NowMs() - opened_at;
  EXPECT_EQ(stalled, total) << "the server took up only " << stalled << " of " << total << " peers within "
                            << take_up_ms << " ms";
  std::string wrong_heard;
  for (const Peer& p : peers) {
    std::string wrong = CheckHeard(p);
    if (!wrong.empty() && wrong_heard.size() < 400) wrong_heard += p.kind->description + ": " + wrong + "; ";
  }
  EXPECT_EQ(wrong_heard, "") << "what stalled peers heard";
  const int held = StillHeld(peers, port_);
  EXPECT_EQ(held, total) << "the server let go of " << total - held << " of " << total << " stalled peers";

  // The readers that reset go now; the rest stay stalled.
  for (Peer& p : peers) {
    if (p.kind->leave == Leave::kReset && p.fd >= 0) {
      support::CloseWithReset(p.fd);
      p.fd = -1;
    }
  }
  const std::vector<Fresh> fresh = FreshGetsInParallel(port_, kParallelFresh, Scaled(kTakeUpMs));
  threads_.Sample();
  int worst = 0;
  const std::string problems = Worst(fresh, &worst);

  EXPECT_EQ(arrival.problem, "") << "fresh GET right behind " << total << " mixed peers";
  EXPECT_LE(arrival.ms, Scaled(kArrivalMs))
      << "fresh GET right behind " << total << " mixed peers took " << arrival.ms << " ms (the server had taken up "
      << stalled << " of them " << take_up_ms << " ms after the last one's request)";
  EXPECT_EQ(problems, "") << kParallelFresh << " fresh GETs in parallel while " << total << " mixed peers stalled";
  EXPECT_LE(worst, Scaled(kPromptMs)) << "the slowest of " << kParallelFresh << " fresh GETs in parallel while "
                                      << total << " mixed peers stalled took " << worst << " ms";
  EXPECT_LE(threads_.peak, threads_.base + kExtraThreads) << ThreadText(total);

  const int peak_while_stalled = threads_.peak;

  LetGo(peers);
  const Counts counts_after = CountsAfterLetGo(Scaled(kSettleMs));
  ExpectLetGo(counts_after, std::to_string(total) + " mixed");

  std::cout << "[ measured ] mixed: " << stalled << " of " << total << " peers taken up after " << take_up_ms
            << " ms; fresh GET on arrival " << arrival.ms << " ms; slowest of " << kParallelFresh
            << " parallel fresh GETs " << worst << " ms; threads " << threads_.base << " -> peak while stalled "
            << peak_while_stalled << ", after " << counts_after.threads << "; descriptors " << base_descriptors_
            << " -> " << counts_after.descriptors << " after" << std::endl;
}

}  // namespace
