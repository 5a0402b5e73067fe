#include "http/connection.h"

#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <utility>

#include "http/operator_log.h"
#include "http/response.h"

// Where a connection stands between two runs, and what moves it on. A run
// goes through as many phases as it can and stops only where the peer has
// to act; a worker thread never waits for the peer.
//
//   phase     waits for                    then
//   --------  ---------------------------  ------------------------------------
//   kHead     the bytes of a request head  the handler runs (kGather first when
//                                          it reads the body); a rejected head
//                                          is answered: kSend
//   kGather   the body bytes the handler   the handler runs: kDrain when the
//             reads ("100 Continue" sent   head waits for the leftover body,
//             first when armed)            else kSend
//   kDrain    the leftover body (up to     the head for how it ended goes in
//             262145 bytes), before the    front of the held reply: kSend
//             reply's head
//   kSend     the socket to take the       kHead for the next request;
//             queued reply                 kDiscard when body bytes are left
//                                          to drop; or the connection ends
//   kDiscard  the rest of the body (up to  kHead, or the connection ends
//             262144 bytes), to drop
//
// The record for a request parked in its middle (InRequest) exists only in
// kGather, kDrain and kDiscard, and while kSend leads to kDiscard.

namespace http {
namespace {

constexpr int64_t kBodyCloseLimit = 262144;
// The most body bytes gathered for a handler before it runs.
constexpr int64_t kMaxGather = 65536;
constexpr size_t kMaxTrace = 65536;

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

// The body-close rule, applied after every reply: what is left of a
// request body to read (within limits) so that the connection can carry
// another request.
enum class BodyLeft {
  kNothing,   // nothing to read
  kTooLarge,  // closed before its end without reading
  kRead,      // read and drop up to kBodyCloseLimit bytes
};

BodyLeft WhatIsLeft(const RequestBody& body, bool close_requested) {
  if (body.Closed()) return BodyLeft::kNothing;
  if (body.AtEnd() || !body.HasBody() || (body.Declared() > 0 && close_requested)) return BodyLeft::kNothing;
  if (body.Declared() > 0 && body.Remaining() > kBodyCloseLimit) return BodyLeft::kTooLarge;
  return BodyLeft::kRead;
}

// The request and reply a thread is working on. Requests of one connection
// are strictly sequential and nothing of a request outlives its reply, so
// whichever thread runs the connection lends its own; their storage is kept
// from request to request.
struct RequestScratch {
  HttpRequest request;
  ReplyStorage reply;
};

RequestScratch& ThreadScratch() {
  thread_local RequestScratch scratch;
  return scratch;
}

}  // namespace

struct Connection::InRequest {
  bool owns_request = false;   // kGather: `request` holds the request
  HttpRequest request;
  GatheredBody gathered;       // kGather
  int64_t want = 0;            // kGather: the body bytes to gather
  RequestBody body;            // kDrain, kDiscard: the body being read
  DeferredHead head;           // kDrain
  int64_t dropped = 0;         // kDrain, kDiscard: body bytes dropped so far
  bool close_requested = false;
};

Connection::Connection(ByteSource& source, ByteSink& sink, Handler& handler, std::string peer)
    : reader_(source), writer_(sink), handler_(handler), peer_(std::move(peer)) {}

Connection::~Connection() = default;

Connection::InRequest& Connection::Keep() {
  if (in_request_ == nullptr) in_request_ = std::make_unique<InRequest>();
  return *in_request_;
}

Connection::Outcome Connection::Run() {
  reader_.StartRun();
  for (;;) {
    std::optional<Outcome> stop;
    switch (phase_) {
      case Phase::kHead: stop = ReadHead(); break;
      case Phase::kGather: stop = Gather(); break;
      case Phase::kDrain: stop = Drain(); break;
      case Phase::kSend: stop = Send(); break;
      case Phase::kDiscard: stop = Discard(); break;
    }
    if (stop.has_value()) return *stop;
  }
}

std::optional<Connection::Outcome> Connection::ReadHead() {
  if (between_requests_) {
    // Wait, without a time limit, for the start of the next request. An
    // idle connection holds no buffer block meanwhile.
    reader_.ReleaseIfEmpty();
    IoStatus waited = reader_.WaitFor(4).status;
    if (waited == IoStatus::kNotReady) return Outcome::kParked;
    if (waited != IoStatus::kBytes) return Outcome::kClose;
    between_requests_ = false;
  }

  HttpRequest& request = ThreadScratch().request;
  HeadResult head = ReadRequestHead(reader_, last_was_post_ ? "POST" : "", request, &progress_);
  if (head.status == HeadStatus::kNotReady) {
    reader_.ReleaseIfEmpty();
    return Outcome::kParked;
  }
  if (head.status == HeadStatus::kEndOfInput || head.status == HeadStatus::kReadFailure) return Outcome::kClose;
  if (head.status == HeadStatus::kRejected) {
    (void)writer_.Write(RejectReplyBytes(head.reject));
    (void)writer_.Flush();
    then_ = head.reject == RejectKind::kHeadTooLarge ? Then::kCloseAfterWait : Then::kClose;
    phase_ = Phase::kSend;
    return std::nullopt;
  }
  request.peer = peer_;
  last_was_post_ = request.method == "POST";

  const Expectation expectation =
      request.declared_length != 0 ? ExpectationOf(request) : Expectation::kUnsupported;
  const int64_t want = expectation != Expectation::kUnsupported ? handler_.BodyBytesWanted(request) : 0;
  if (want > 0) {
    InRequest& r = Keep();
    r.want = std::min(want, kMaxGather);
    r.gathered = GatheredBody();
    if (expectation == Expectation::kContinue) {
      (void)writer_.Write(kContinueReply);
      (void)writer_.Flush();
      r.gathered.continue_sent = true;
    }
    phase_ = Phase::kGather;
    std::optional<Outcome> stop = Gather();
    if (stop.has_value() && in_request_ != nullptr && phase_ == Phase::kGather) {
      // The request waits for its body in the connection's own record.
      r.request = std::move(request);
      r.owns_request = true;
    }
    return stop;
  }
  Serve(request, nullptr);
  return std::nullopt;
}

// Reads the body bytes the handler asked for, then runs it.
std::optional<Connection::Outcome> Connection::Gather() {
  InRequest& r = *in_request_;
  HttpRequest& request = r.owns_request ? r.request : ThreadScratch().request;
  GatheredBody& g = r.gathered;
  // The "100 Continue" has to reach the peer before it sends the body.
  if (!writer_.Empty()) {
    switch (writer_.Pump()) {
      case ConnWriter::Pumped::kDone: break;
      case ConnWriter::Pumped::kNotReady: return Outcome::kWaitWritable;
      case ConnWriter::Pumped::kFailed:
        in_request_.reset();
        return Outcome::kClose;
      case ConnWriter::Pumped::kHeld:
        // Only a reply holds the writer, and none has begun: a fault. No
        // writability report would ever move it on, so end here.
        in_request_.reset();
        return Outcome::kClose;
    }
  }
  char buf[4096];
  for (;;) {
    if (static_cast<int64_t>(g.bytes.size()) >= r.want) {
      g.end = request.body.AtEnd() ? GatheredBody::End::kEnded : GatheredBody::End::kMore;
      break;
    }
    size_t cap = static_cast<size_t>(std::min<int64_t>(sizeof buf, r.want - static_cast<int64_t>(g.bytes.size())));
    long n = request.body.Read(buf, cap);
    if (n == RequestBody::kNotReady) return Outcome::kParked;
    if (n <= 0) {
      g.end = n == 0 ? GatheredBody::End::kEnded : GatheredBody::End::kFailed;
      break;
    }
    g.bytes.append(buf, static_cast<size_t>(n));
  }
  // Both leave the record, which the reply's plan may drop.
  GatheredBody gathered = std::move(r.gathered);
  if (r.owns_request) {
    HttpRequest owned = std::move(r.request);
    r.owns_request = false;
    Serve(owned, &gathered);
  } else {
    Serve(request, &gathered);
  }
  return std::nullopt;
}

// Runs the handler and plans what follows its reply.
void Connection::Serve(HttpRequest& request, GatheredBody* gathered) {
  Response response(writer_, request, &ThreadScratch().reply);
  if (!response.ExpectDecision()) {
    PlanAfterReply(request.body, request.close_requested, true);
    return;
  }
  if (gathered != nullptr) response.UseGathered(gathered);
  std::optional<std::string> panic;
  try {
    handler_.Serve(response, request);
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown exception";
  }
  if (panic.has_value()) {
    OperatorLog::Write("http: panic serving " + peer_ + ": " + *panic + "\n" + TraceText());
    if (writer_.Held()) {
      // The reply's head was never decided: nothing of it can go out.
      in_request_.reset();
      then_ = Then::kClose;
      phase_ = Phase::kSend;
      (void)writer_.TakeHeld();
      writer_.Release();
      return;
    }
    (void)writer_.Flush();
    PlanAfterReply(request.body, request.close_requested, true);
    return;
  }
  response.Finish();
  reply_reusable_ = response.MayReuse();
  over_limit_ = response.RequestOverLimit();
  if (response.HeadWaitsForDrain()) {
    InRequest& r = Keep();
    r.body = request.body;
    r.close_requested = request.close_requested;
    r.head = response.TakeDeferredHead();
    r.dropped = r.head.drained;
    phase_ = Phase::kDrain;
    return;
  }
  PlanAfterReply(request.body, request.close_requested, false);
}

// The body-close rule: decides, once the reply is written, what is read of
// the request body after it and whether the connection goes on.
void Connection::PlanAfterReply(const RequestBody& body, bool close_requested, bool then_close) {
  phase_ = Phase::kSend;
  switch (WhatIsLeft(body, close_requested)) {
    case BodyLeft::kNothing:
      in_request_.reset();
      then_ = then_close ? Then::kClose : Then::kNextRequest;
      return;
    case BodyLeft::kTooLarge:
      in_request_.reset();
      then_ = then_close ? Then::kClose : Then::kCloseAfterWait;
      return;
    case BodyLeft::kRead: {
      InRequest& r = Keep();
      if (&r.body != &body) r.body = body;
      r.dropped = 0;
      r.close_requested = close_requested;
      then_ = then_close ? Then::kDiscardThenClose : Then::kDiscardThenDecide;
      return;
    }
  }
}

// Finishes the drain the reply's head waits for, then lets the reply go.
std::optional<Connection::Outcome> Connection::Drain() {
  InRequest& r = *in_request_;
  constexpr int64_t kDrainLimit = Response::kMaxDrain + 1;
  IoResult discarded = r.body.Discard(kDrainLimit - r.dropped);
  r.dropped += discarded.bytes;
  if (discarded.status == IoStatus::kNotReady && r.dropped < kDrainLimit) return Outcome::kParked;
  DrainOutcome outcome = DrainOutcome::kEnded;
  // Reading all kDrainLimit bytes means too much is left, even if the body
  // happens to end right there.
  if (r.dropped == kDrainLimit) {
    outcome = DrainOutcome::kTooLarge;
    reply_reusable_ = false;
    over_limit_ = true;
  } else if (discarded.status == IoStatus::kFailed) {
    outcome = DrainOutcome::kFailed;
    reply_reusable_ = false;
  }
  writer_.PutFirst(std::move(r.head.heads[static_cast<int>(outcome)]));
  writer_.Release();
  PlanAfterReply(r.body, r.close_requested, false);
  return std::nullopt;
}

std::optional<Connection::Outcome> Connection::Send() {
  bool sent = false;
  switch (writer_.Pump()) {
    case ConnWriter::Pumped::kDone: sent = !writer_.CutShort(); break;
    case ConnWriter::Pumped::kNotReady: return Outcome::kWaitWritable;
    case ConnWriter::Pumped::kFailed: break;
    case ConnWriter::Pumped::kHeld:
      // Every path to kSend releases the writer first (Drain, a panic);
      // a held one here is a fault, and waiting for writability would
      // park the connection for good.
      in_request_.reset();
      return Outcome::kClose;
  }
  switch (then_) {
    case Then::kClose: return Outcome::kClose;
    case Then::kCloseAfterWait: return Outcome::kCloseAfterWait;
    case Then::kNextRequest:
      if (!sent || !reply_reusable_) return over_limit_ ? Outcome::kCloseAfterWait : Outcome::kClose;
      return NextRequest();
    case Then::kDiscardThenDecide:
    case Then::kDiscardThenClose:
      if (!sent) {
        in_request_.reset();
        return then_ == Then::kDiscardThenDecide && over_limit_ ? Outcome::kCloseAfterWait : Outcome::kClose;
      }
      phase_ = Phase::kDiscard;
      return std::nullopt;
  }
  return Outcome::kClose;
}

// Reads and drops what is left of the body after the reply.
std::optional<Connection::Outcome> Connection::Discard() {
  InRequest& r = *in_request_;
  IoResult discarded = r.body.Discard(kBodyCloseLimit - r.dropped);
  r.dropped += discarded.bytes;
  if (discarded.status == IoStatus::kNotReady && r.dropped < kBodyCloseLimit) return Outcome::kParked;
  const bool early = r.dropped == kBodyCloseLimit;
  in_request_.reset();
  if (then_ == Then::kDiscardThenClose) return Outcome::kClose;
  if (!reply_reusable_ || early) return over_limit_ || early ? Outcome::kCloseAfterWait : Outcome::kClose;
  return NextRequest();
}

std::optional<Connection::Outcome> Connection::NextRequest() {
  phase_ = Phase::kHead;
  between_requests_ = true;
  if (reader_.ReadThisRun() && reader_.BufferedSize() == 0 && reader_.SourceDrained()) {
    // Everything sent so far has been read: the next bytes will be
    // announced, so there is no need to look for them now. Only a read in
    // this run tells: bytes that came before it (while the reply waited for
    // the socket, say) were announced by a report that is used up.
    reader_.ReleaseIfEmpty();
    return Outcome::kParked;
  }
  return std::nullopt;
}

}  // namespace http
