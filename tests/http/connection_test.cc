// The connection loop, phase by phase: every move of the table in
// http/connection.cc, driven by a scripted peer whose bytes arrive in
// rounds and whose socket takes only so much output per round.
#include "http/connection.h"

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace http {
namespace {

using Outcome = Connection::Outcome;
using Phase = Connection::Phase;

// No reply in this file comes near this size, so a round that takes kAll never makes the
// connection wait for the socket.
constexpr int64_t kAll = INT64_MAX;
// Kept apart from a budget of 0, which only refuses for now. Writing never brings the budget below
// 0, since no more than the budget is taken, so only SetBudget() can put this value there.
constexpr int64_t kFails = -1;

// What the peer does once the bytes of its last round are read.
enum class PeerEnd { kStays, kCloses, kResets };

// The peer's side of the socket. Bytes that have arrived are read without
// waiting; with none left a read answers "not ready" (or the end, once the
// peer closed). The socket takes `budget` bytes of output, then refuses
// until the next round; with kFails every write fails.
class ScriptedPeer : public ByteSource, public ByteSink {
 public:
  // Adds behind bytes that are still unread, so what a run leaves unread comes first in the next
  // one.
  void Arrive(const std::string& bytes) { pending_.append(bytes); }
  void SetEnd(PeerEnd end) { end_ = end; }
  void SetBudget(int64_t budget) { budget_ = budget; }
  const std::string& wire() const { return wire_; }

  // The connection is meant to read through TryReadSome() alone. ADD_FAILURE marks the row as
  // failed but does not stop it, so the call also reports a failed source.
  IoResult ReadSome(char*, size_t) override {
    ADD_FAILURE() << "the connection waited for the peer";
    return {IoStatus::kFailed, 0};
  }
  // Bytes that have arrived come before the peer's end: a row that closes or resets together with
  // its last bytes still has those bytes read first. When `cap` is smaller than what is pending,
  // the rest stays for the next call.
  IoResult TryReadSome(char* buf, size_t cap) override {
    if (!pending_.empty()) {
      size_t n = std::min(cap, pending_.size());
      std::memcpy(buf, pending_.data(), n);
      pending_.erase(0, n);
      // True only if this read took the last byte and the peer stays. With a close or a reset
      // still to report it is false, because one more read has something to tell.
      drained_ = pending_.empty() && end_ == PeerEnd::kStays;
      return {IoStatus::kBytes, static_cast<int64_t>(n)};
    }
    drained_ = end_ == PeerEnd::kStays;
    switch (end_) {
      case PeerEnd::kStays: return {IoStatus::kNotReady, 0};
      case PeerEnd::kCloses: return {IoStatus::kEnd, 0};
      case PeerEnd::kResets: return {IoStatus::kFailed, 0};
    }
    // The switch returns for each enumerator; this ends the function for a value outside them.
    return {IoStatus::kFailed, 0};
  }
  bool Drained() const override { return drained_; }

  // All or nothing only in its answer: when the budget covers just a part, that part is already on
  // the wire although the call returns false.
  bool WriteV(const struct iovec* iov, int count) override {
    long total = 0;
    for (int i = 0; i < count; ++i) total += static_cast<long>(iov[i].iov_len);
    return WriteSome(iov, count) == total;
  }
  long WriteSome(const struct iovec* iov, int count) override {
    // Has to come before the loop, which would take nothing for a negative budget and report 0
    // bytes instead of a failure.
    if (budget_ == kFails) return -1;
    if (budget_ == 0) return ByteSink::kNotReady;
    long taken = 0;
    // Fills from the pieces in order and may stop inside one. The count returned tells the caller
    // where to go on once a new round has set a new budget.
    for (int i = 0; i < count && budget_ > 0; ++i) {
      size_t n = static_cast<size_t>(std::min<int64_t>(budget_, static_cast<int64_t>(iov[i].iov_len)));
      wire_.append(static_cast<const char*>(iov[i].iov_base), n);
      budget_ -= static_cast<int64_t>(n);
      taken += static_cast<long>(n);
    }
    return taken;
  }

 private:
  std::string pending_;
  PeerEnd end_ = PeerEnd::kStays;
  // Keeps the answer of the last read; Arrive() does not touch it.
  bool drained_ = false;
  std::string wire_;
  int64_t budget_ = kAll;
};

// AnyDate() takes its length, 29 characters, as the length of every date on the wire. HTTP's usual
// date form has that fixed width, so another value here needs the same form.
constexpr char kDate[] = "Thu, 01 Jan 2026 00:00:00 GMT";
const std::string kBig(3000, 'b');  // more than the response's body buffer

// Answers with its target as the body, or by what the target asks for:
// "/gather" reads 5 body bytes before it runs and answers with them; "/big"
// answers with kBig; "/over" marks the request over its limit; "/boom"
// writes its target and then fails, "/big-boom" kBig and then fails. Every reply declares one byte more than the body it
// writes when it fails.
class SmallHandler : public Handler {
 public:
  // A value above 0 makes the connection collect that many body bytes before Serve() runs, which
  // is what parks it in kGather: after "ab" of "abcde" it waits for three more.
  int64_t BodyBytesWanted(const HttpRequest& request) const override {
    return request.target == "/gather" ? 5 : 0;
  }
  void Serve(Response& response, HttpRequest& request) override {
    std::string body = request.target;
    if (request.target == "/gather") {
      // The target was only the default answer; from here on the body holds nothing but what the
      // peer sent.
      body.clear();
      // The loop stops at the end of the body and at an error alike, so a body cut off after "ab"
      // is answered with "ab", as the row in which the peer closes early expects.
      char buf[16];
      long n;
      while ((n = response.ReadBody(buf, sizeof buf)) > 0) body.append(buf, static_cast<size_t>(n));
    } else if (request.target.starts_with("/big")) {
      // The prefix also matches "/big-boom", which therefore writes kBig before it throws.
      body = kBig;
    }
    // The table expects such a reply to carry "Connection: close" and the run to end in
    // kCloseAfterWait, although the request has no body left over.
    if (request.target == "/over") response.MarkRequestOverLimit();
    const bool boom = request.target.ends_with("boom");
    // "/boom" is 5 characters long and declares 6; "/big-boom" writes 3000 bytes and declares
    // 3001. A reply cut off by the fault can thus be told from a complete one by its length.
    response.Headers().Set("Content-Length", std::to_string(body.size() + (boom ? 1 : 0)));
    // Reply() spells out the same headers in the same order, so a change to one needs the other.
    response.Headers().Set("Content-Type", "text/plain");
    response.Headers().Set("Date", kDate);
    (void)response.Write(body);
    // Thrown after the write, so the size of the body decides what the peer sees: the 5 bytes of
    // "/boom" are still in the response's buffer and never leave, while kBig is too large for it
    // and goes out with its head.
    if (boom) throw std::runtime_error("boom");
  }
};

// The reply SmallHandler gives with `body`, declaring `length` bytes.
std::string Reply(const std::string& body, const std::string& connection = "", size_t length = SIZE_MAX) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  // SIZE_MAX stands for "the real length". The fault rows pass kBig.size() + 1 instead, to match
  // the extra byte that Serve() declares.
  head += "Content-Length: " + std::to_string(length == SIZE_MAX ? body.size() : length) + "\r\n";
  head += "Content-Type: text/plain\r\nDate: " + std::string(kDate) + "\r\n";
  if (!connection.empty()) head += "Connection: " + connection + "\r\n";
  return head + "\r\n" + body;
}

// The Host line is needed: a head without one is rejected, as the kMissingHost row shows.
std::string Get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"; }
// Builds the head only. `length` is what it declares; the row appends the body bytes that have
// arrived, so a length of 10 followed by "abcd" leaves 6 to come. Each line in `more_headers` must
// bring its own CRLF, because the blank line follows directly.
std::string Post(const std::string& target, int64_t length, const std::string& more_headers = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n" +
         more_headers + "\r\n";
}
// Made by the connection and not by SmallHandler, hence the different header order. The date only
// fills the place that AnyDate() masks.
const std::string k417 = "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: " + std::string(kDate) +
                         "\r\nContent-Length: 0\r\n\r\n";
const std::string kContinue = "Expect: 100-continue\r\n";
// Has no blank line yet: the row that uses it adds the CRLF that ends the head, then the first
// chunk.
const std::string kChunked = "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n";

// `wire` with the value of every "Date" header replaced by "*": the server
// dates the replies it makes itself.
std::string AnyDate(std::string wire) {
  // The leading CRLF ties the match to the start of a header line.
  const std::string name = "\r\nDate: ";
  // The search goes on one character past the match, so the same header is not found twice even
  // though the text after it has become shorter.
  for (size_t at = wire.find(name); at != std::string::npos; at = wire.find(name, at + 1)) {
    wire.replace(at + name.size(), sizeof kDate - 1, "*");
  }
  return wire;
}

// One round: bytes that arrive, what the socket takes, then one run.
struct Round {
  // May be empty: the round then only gives the socket room or lets the peer's end show.
  std::string arrives;
  // Replaces whatever the round before left over. The "100 Continue" row uses this to send the
  // interim reply in steps: nothing, then 10 bytes, then the rest.
  int64_t takes = kAll;
};

struct Row {
  const char* name;
  std::vector<Round> rounds;  // the first one reaches `from`
  PeerEnd end;                // after the last round's bytes
  Phase from;
  // A row lists nothing after a closing outcome, since the test runs the connection no further.
  std::vector<Outcome> outcomes;  // one per round
  // Still readable after a close: it is then the phase in which the connection gave up or
  // finished.
  Phase to;
  // The output of all rounds together, not of the last one.
  std::string wire;
};

// Without a default label, compilers that warn about unhandled enumerators point here when a phase
// is added.
const char* Name(Phase phase) {
  switch (phase) {
    case Phase::kHead: return "kHead";
    case Phase::kGather: return "kGather";
    case Phase::kDrain: return "kDrain";
    case Phase::kSend: return "kSend";
    case Phase::kDiscard: return "kDiscard";
  }
  return "?";
}

const char* Name(Outcome outcome) {
  switch (outcome) {
    case Outcome::kParked: return "kParked";
    case Outcome::kWaitWritable: return "kWaitWritable";
    case Outcome::kClose: return "kClose";
    case Outcome::kCloseAfterWait: return "kCloseAfterWait";
    case Outcome::kYield: return "kYield";
  }
  return "?";
}

// Joined into one string, so that a mismatch prints as "kParked kClose" and not as raw enum
// values.
std::string Names(const std::vector<Outcome>& outcomes) {
  std::string out;
  for (Outcome o : outcomes) out += std::string(out.empty() ? "" : " ") + Name(o);
  return out;
}

TEST(ConnectionTest, EveryPhaseMoveOfTheTable) {
  // Two megabytes of one header value, far more than a head may have; it arrives whole, in a
  // single round.
  const std::string huge_head = "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(1 << 21, 'h') + "\r\n\r\n";
  // 256 KiB, the size around which the rows test how much leftover body is read. A declared 300000
  // is not drained at all, while 262144 after an unread "100 Continue" is dropped to its last
  // byte.
  const std::string limit_body(262144, 'd');
  // A chunked body declares no total, so its size shows only while it is drained: 5 bytes in the
  // first round and these in the second make 262149.
  const std::string chunk_of_limit = "40000\r\n" + limit_body + "\r\n";  // 0x40000 = 262144
  const std::string get_a = Get("/a");

  // To read a row, take "the socket takes the reply in two rounds". The first run puts 20 bytes on
  // the wire, the 17 of the status line and "Con", and stops in kSend with kWaitWritable. The
  // second round brings no input but unlimited room, so the rest leaves and the connection parks
  // in kHead.
  const Row rows[] = {
      // kHead
      {"between requests, fewer than 4 bytes so far, then the rest",
       {{get_a + "GE"}, {"T /b HTTP/1.1\r\nHost: x\r\n\r\n"}}, PeerEnd::kStays,
       Phase::kHead, {Outcome::kParked, Outcome::kParked}, Phase::kHead, Reply("/a") + Reply("/b")},
      {"between requests, the peer closes after 3 bytes", {{get_a}, {"GET"}}, PeerEnd::kCloses,
       Phase::kHead, {Outcome::kParked, Outcome::kClose}, Phase::kHead, Reply("/a")},
      {"between requests, the peer resets", {{get_a}, {""}}, PeerEnd::kResets,
       Phase::kHead, {Outcome::kParked, Outcome::kClose}, Phase::kHead, Reply("/a")},
      {"part of a head, then the rest", {{"GET /a HTTP/1.1\r\nHo"}, {"st: x\r\n\r\n"}}, PeerEnd::kStays,
       Phase::kHead, {Outcome::kParked, Outcome::kParked}, Phase::kHead, Reply("/a")},
      {"the peer closes before its first request", {{""}}, PeerEnd::kCloses,
       Phase::kHead, {Outcome::kClose}, Phase::kHead, ""},
      {"the peer resets in the middle of a head", {{"GET /a HTTP/1.1\r\nHo"}, {""}}, PeerEnd::kResets,
       Phase::kHead, {Outcome::kParked, Outcome::kClose}, Phase::kHead, ""},
      {"the peer closes in the middle of a head: a malformed head", {{"GET /a HTTP/1.1\r\nHo"}, {""}},
       PeerEnd::kCloses, Phase::kHead, {Outcome::kParked, Outcome::kClose}, Phase::kSend,
       RejectReplyBytes(RejectKind::kBadRequest)},
      {"a rejected head is answered, then closed", {{"GET /a HTTP/1.1\r\n\r\n"}}, PeerEnd::kStays,
       Phase::kSend, {Outcome::kClose}, Phase::kSend, RejectReplyBytes(RejectKind::kMissingHost)},
      {"a head too large is answered, then closed after the wait", {{huge_head}}, PeerEnd::kStays,
       Phase::kSend, {Outcome::kCloseAfterWait}, Phase::kSend, RejectReplyBytes(RejectKind::kHeadTooLarge)},
      {"pipelined requests are answered in one run", {{get_a + Get("/b") + Get("/c")}}, PeerEnd::kStays,
       Phase::kHead, {Outcome::kParked}, Phase::kHead, Reply("/a") + Reply("/b") + Reply("/c")},
      {"a request with \"Connection: close\"", {{"GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}},
       PeerEnd::kStays, Phase::kSend, {Outcome::kClose}, Phase::kSend, Reply("/a", "close")},
      {"an unsupported expectation gets 417 and drops the body", {{Post("/a", 3, "Expect: x\r\n") + "abc"}},
       PeerEnd::kStays, Phase::kDiscard, {Outcome::kClose}, Phase::kDiscard, k417},
      {"a request over the handler's limit", {{Get("/over")}}, PeerEnd::kStays,
       Phase::kSend, {Outcome::kCloseAfterWait}, Phase::kSend, Reply("/over", "close")},
      // kGather
      {"the body to gather comes in two parts", {{Post("/gather", 5) + "ab"}, {"cde"}}, PeerEnd::kStays,
       Phase::kGather, {Outcome::kParked, Outcome::kParked}, Phase::kHead, Reply("abcde")},
      {"\"100 Continue\" waits for the socket, then the body",
       {{Post("/gather", 5, kContinue), 0}, {"", 10}, {""}, {"abcde"}}, PeerEnd::kStays, Phase::kGather,
       {Outcome::kWaitWritable, Outcome::kWaitWritable, Outcome::kParked, Outcome::kParked}, Phase::kHead,
       std::string(kContinueReply) + Reply("abcde")},
      {"\"100 Continue\" fails to go out", {{Post("/gather", 5, kContinue), 0}, {"", kFails}}, PeerEnd::kStays,
       Phase::kGather, {Outcome::kWaitWritable, Outcome::kClose}, Phase::kGather, ""},
      {"the peer closes before the gathered body ends", {{Post("/gather", 5) + "ab"}, {""}}, PeerEnd::kCloses,
       Phase::kGather, {Outcome::kParked, Outcome::kClose}, Phase::kDiscard, Reply("ab", "close")},
      // kDrain
      {"the reply's head waits for the leftover body", {{Post("/big", 10) + "abcd"}, {"efghij"}},
       PeerEnd::kStays, Phase::kDrain, {Outcome::kParked, Outcome::kParked}, Phase::kHead, Reply(kBig)},
      {"the leftover body fails while the head waits", {{Post("/big", 10) + "abcd"}, {""}}, PeerEnd::kCloses,
       Phase::kDrain, {Outcome::kParked, Outcome::kClose}, Phase::kDiscard, Reply(kBig, "close")},
      {"too much leftover body while the head waits; the rest is dropped after the reply",
       {{kChunked + "\r\n5\r\nabcde\r\n"}, {chunk_of_limit}, {""}}, PeerEnd::kCloses, Phase::kDrain,
       {Outcome::kParked, Outcome::kParked, Outcome::kCloseAfterWait}, Phase::kDiscard, Reply("/a", "close")},
      // kSend
      {"the socket takes the reply in two rounds", {{get_a, 20}, {""}}, PeerEnd::kStays,
       Phase::kSend, {Outcome::kWaitWritable, Outcome::kParked}, Phase::kHead, Reply("/a")},
      {"the socket fails during the reply", {{get_a, 20}, {"", kFails}}, PeerEnd::kStays,
       Phase::kSend, {Outcome::kWaitWritable, Outcome::kClose}, Phase::kSend, Reply("/a").substr(0, 20)},
      {"a leftover body too large to drain", {{Post("/a", 300000) + "abc"}}, PeerEnd::kStays,
       Phase::kSend, {Outcome::kCloseAfterWait}, Phase::kSend, Reply("/a", "close")},
      {"exactly 262144 bytes left and the socket fails", {{Post("/a", 262144), kFails}}, PeerEnd::kStays,
       Phase::kSend, {Outcome::kCloseAfterWait}, Phase::kSend, ""},
      {"the socket fails before the body is dropped",
       {{Post("/a", 3, "Expect: x\r\n"), 10}, {"", kFails}}, PeerEnd::kStays,
       Phase::kSend, {Outcome::kWaitWritable, Outcome::kClose}, Phase::kSend, "HTTP/1.1 4"},
      // kDiscard
      {"an armed \"100 Continue\" unread: the body is dropped after the reply",
       {{Post("/a", 10, kContinue) + "abcd"}, {"efghij"}}, PeerEnd::kStays,
       Phase::kDiscard, {Outcome::kParked, Outcome::kClose}, Phase::kDiscard, Reply("/a", "close")},
      {"all 262144 bytes dropped: closed early", {{Post("/a", 262144, kContinue)}, {limit_body}},
       PeerEnd::kStays, Phase::kDiscard, {Outcome::kParked, Outcome::kCloseAfterWait}, Phase::kDiscard,
       Reply("/a", "close")},
      // Handler faults
      {"a fault with the reply still in the response's buffer", {{Get("/boom")}}, PeerEnd::kStays,
       Phase::kSend, {Outcome::kClose}, Phase::kSend, ""},
      {"a fault: the body is dropped, then close", {{Post("/boom", 5) + "ab"}, {"cde"}}, PeerEnd::kStays,
       Phase::kDiscard, {Outcome::kParked, Outcome::kClose}, Phase::kDiscard, ""},
      {"a fault with a body too long to read", {{Post("/boom", 300000) + "ab"}}, PeerEnd::kStays,
       Phase::kSend, {Outcome::kClose}, Phase::kSend, ""},
      {"a fault after bytes went out", {{Get("/big-boom")}}, PeerEnd::kStays,
       Phase::kSend, {Outcome::kClose}, Phase::kSend, Reply(kBig, "", kBig.size() + 1)},
      {"a fault while the head waits for the leftover body", {{Post("/big-boom", 10) + "abcd"}, {"efghij"}},
       PeerEnd::kStays, Phase::kDrain, {Outcome::kParked, Outcome::kClose}, Phase::kSend,
       Reply(kBig, "", kBig.size() + 1)},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts afresh. The peer and the handler are declared before the connection that
    // uses them, so they outlive it.
    ScriptedPeer peer;
    SmallHandler handler;
    Connection connection(peer, peer, handler, "127.0.0.1:1");
    std::vector<Outcome> outcomes;
    for (size_t i = 0; i < row.rounds.size(); ++i) {
      peer.Arrive(row.rounds[i].arrives);
      // Only in the last round: set earlier, the end would already show in the first run, and the
      // connection would close where the row wants it parked.
      if (i + 1 == row.rounds.size()) peer.SetEnd(row.end);
      peer.SetBudget(row.rounds[i].takes);
      // Input, end and budget must all be in place by now, because one run goes as far as they
      // allow.
      outcomes.push_back(connection.Run());
      if (i == 0) {
        EXPECT_STREQ(Name(connection.phase()), Name(row.from)) << "after the first round";
      }
      // A connection that asked to be closed is not run again. If it closes too early, the list of
      // outcomes stays short and the comparison below fails.
      if (outcomes.back() == Outcome::kClose || outcomes.back() == Outcome::kCloseAfterWait) break;
    }
    EXPECT_EQ(Names(outcomes), Names(row.outcomes));
    EXPECT_STREQ(Name(connection.phase()), Name(row.to)) << "at the end";
    // Both sides are masked, since the expected text holds dates of its own.
    EXPECT_EQ(AnyDate(peer.wire()), AnyDate(row.wire));
  }
}

}  // namespace
}  // namespace http
