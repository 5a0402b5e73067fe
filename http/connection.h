// The connection loop: the requests of one connection, read and answered
// one after another, with the persistence rules and the body-close rule.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "http/conn_io.h"
#include "http/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace http {

// One connection between requests holds only this record: its buffers are
// given back while empty, and the request and reply being worked on live in
// storage of the thread that runs it. A request that has to wait for its
// peer in the middle (for body bytes, or for the socket to take its reply)
// keeps what it needs to go on in a small record of its own meanwhile.
class Connection {
 public:
  enum class Outcome {
    kParked,          // waiting for the peer's next bytes
    kWaitWritable,    // parked until the socket takes more output: the
                      // runtime watches the socket for writability from now
                      // on, then runs it again when it is reported
    kClose,           // close now
    kCloseAfterWait,  // shut down the sending side, close 500 ms later
    kYield,           // runnable again at once, nothing lost: the run sent
                      // its budget (kRunBudget) of a long reply, and gives
                      // its thread to other connections before going on
  };
  // The file bytes one run sends at most: about a millisecond of a
  // loopback transfer.
  static constexpr int64_t kRunBudget = int64_t{1} << 20;

  // Where the connection stands between two runs: see the table in
  // connection.cc.
  enum class Phase : unsigned char { kHead, kGather, kDrain, kSend, kDiscard };

  Connection(ByteSource& source, ByteSink& sink, Handler& handler, std::string peer);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Run() serves requests until the connection has to wait for its peer
  // (kParked: call Run() again once the source is readable;
  // kWaitWritable: once the sink is writable or the source readable;
  // nothing is lost), has sent its budget (kYield: call Run() again soon,
  // without waiting for anything) or ends. It never waits for the peer
  // itself. With a source and a sink that never answer "not ready", it
  // returns only when the connection ends or yields.
  Outcome Run();

  Phase phase() const { return phase_; }
  // True while the connection holds a buffer block: never while it is
  // parked with nothing buffered.
  bool HoldsBlock() const { return reader_.HoldsBlock() || writer_.HoldsBlock(); }

 private:
  // What follows once the reply has been sent.
  enum class Then : unsigned char { kNextRequest, kClose, kCloseAfterWait, kDiscardThenDecide, kDiscardThenClose };
  struct InRequest;

  std::optional<Outcome> ReadHead();
  std::optional<Outcome> Gather();
  void Serve(HttpRequest& request, GatheredBody* gathered);
  void PlanAfterReply(const RequestBody& body, bool close_requested, bool then_close);
  std::optional<Outcome> Drain();
  std::optional<Outcome> Send();
  std::optional<Outcome> Discard();
  std::optional<Outcome> NextRequest();
  InRequest& Keep();

  ConnReader reader_;
  ConnWriter writer_;
  Handler& handler_;
  std::string peer_;
  Phase phase_ = Phase::kHead;
  Then then_ = Then::kNextRequest;
  bool between_requests_ = false;  // waiting for 4 bytes of the next request
  bool last_was_post_ = false;
  bool reply_reusable_ = false;  // the reply's own verdict, as of its Finish
  bool over_limit_ = false;
  HeadProgress progress_;
  uint64_t head_start_ = 0;  // reader_.Taken() when the current head began
  std::unique_ptr<InRequest> in_request_;
};

}  // namespace http
