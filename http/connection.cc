#include "http/connection.h"

#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

#include "http/operator_log.h"
#include "http/response.h"

// Where a connection stands between two runs, and what moves it on. A run
// goes from phase to phase as far as it can and returns only where the peer
// has to act or the connection ends; a worker thread never waits for the
// peer. Every move, with what the run returns ("-": it goes on in the next
// phase; after kClose and kCloseAfterWait the phase no longer matters):
//
//   phase    what happens                                   returns          next
//   -------  ---------------------------------------------  ---------------  -------
//   kHead    between requests, fewer than 4 bytes so far    kParked          kHead
//            between requests, the peer ends or fails       kClose
//              first (also after 1 to 3 bytes)
//            part of a head so far                          kParked          kHead
//            end of input before the head, a read failure   kClose
//            a rejected head: its reply queued, then close  -                kSend
//              (after the wait for the 431 reply)
//            the handler reads the body: "100 Continue"     -                kGather
//              queued first when armed
//            any other head: the handler runs (below)
//   kGather  the socket has not taken "100 Continue" yet    kWaitWritable    kGather
//            writing "100 Continue" failed                  kClose
//            the body bytes asked for are not all here      kParked          kGather
//            gathered, or the body ended or failed first:
//              the handler runs (below)
//   handler  an unsupported expectation: 417 queued, then   -                kSend
//              the body-close rule, then close
//            the reply's head waits for the leftover body:  -                kDrain
//              the reply's bytes are held behind it (also
//              when the handler failed: then close after)
//            the handler failed: what it wrote is sent,     -                kSend
//              then the body-close rule, then close
//            otherwise: the reply queued, then the          -                kSend
//              body-close rule and the persistence rule
//   kDrain   the leftover body (up to 262145 bytes) is not  kParked          kDrain
//              all here
//            it ended, failed or is too long: the head for  -                kSend
//              that goes in front of the held reply
//   kSend    the socket has not taken the whole reply       kWaitWritable    kSend
//            then close: a rejected head; a 417 or a        kClose
//              failed handler, with no body to read or one
//              too long to read
//            then close after the wait: the 431 reply, a    kCloseAfterWait
//              body too long to read
//            the reply is sent and may be reused            -                kHead
//              (kParked there at once when this run read
//              everything that had arrived)
//            the reply may not be reused, or writing        kClose, or
//              failed                                       kCloseAfterWait
//                                                             over a limit
//            body bytes are left to drop, the reply is sent -                kDiscard
//            body bytes are left to drop, writing failed    kClose, or
//                                                           kCloseAfterWait
//                                                             over a limit
//   kDiscard the rest of the body (up to 262144 bytes) is   kParked          kDiscard
//              not all here
//            after a 417 or a failed handler: the body      kClose
//              ended or failed, or 262144 bytes dropped
//            all 262144 dropped before the body's end       kCloseAfterWait
//            the body ended or failed, the reply may not    kClose, or
//              be reused                                    kCloseAfterWait
//                                                             over a limit
//            the body ended, the reply may be reused        -                kHead
//              (not reached: a reply that may be reused
//              has drained the body before its head)
//
// The record for a request parked in its middle (InRequest) exists only in
// kGather, kDrain and kDiscard, and while kSend leads to kDiscard.
//
// Memory while parked. A parked connection keeps only what it still needs:
// the bytes received and not yet used (in its read block, which goes back
// to the pool whenever it is empty at a park, in any phase), the part of
// its reply the socket has not taken (the writer's queue, which drops what
// has gone out), and in its InRequest record what the phase needs: in
// kGather a copy of the request's live fields and the body so far, in
// kDrain the heads the drain chooses from, else the body's framing state.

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

// The scratch keeps the storage of the largest requests it has seen. After
// a request beyond these bounds it starts afresh, so that one huge head (up
// to the 1 MiB allowance, tens of thousands of header lines) does not stay
// resident in every thread that ever read one. The test is two compares,
// not a walk over the storage: within the bounds the request keeps at most
// 64 line slots and copies of heads of up to 8 KiB (the head itself, and
// the folded values taken from it).
constexpr uint64_t kScratchHeadBytes = 8192;  // bytes read for the head
constexpr size_t kScratchLines = 64;          // header line slots kept

void TrimScratch(uint64_t head_bytes) {
  RequestScratch& scratch = ThreadScratch();
  if (head_bytes <= kScratchHeadBytes && scratch.request.headers.Kept() <= kScratchLines) return;
  // Assigning a fresh object would keep the strings' storage: rebuild it.
  std::destroy_at(&scratch);
  std::construct_at(&scratch);
}

}  // namespace

struct Connection::InRequest {
  // kGather, once parked: a copy of the request (the thread's scratch goes
  // on to other connections); null while the scratch still holds it.
  std::unique_ptr<HttpRequest> request;
  GatheredBody gathered;       // kGather
  int64_t want = 0;            // kGather: the body bytes to gather
  RequestBody body;            // kDrain, kDiscard: the body being read
  std::unique_ptr<DeferredHead> head;  // kDrain
  int64_t dropped = 0;         // kDrain, kDiscard: body bytes dropped so far
  bool close_requested = false;
  bool then_close = false;     // kDrain: the connection closes after the reply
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
  writer_.StartRun(kRunBudget);
  for (;;) {
    std::optional<Outcome> stop;
    switch (phase_) {
      case Phase::kHead: stop = ReadHead(); break;
      case Phase::kGather: stop = Gather(); break;
      case Phase::kDrain: stop = Drain(); break;
      case Phase::kSend: stop = Send(); break;
      case Phase::kDiscard: stop = Discard(); break;
    }
    if (!stop.has_value()) continue;
    // Waiting for the peer, in whichever phase, costs no read block.
    if (*stop == Outcome::kParked || *stop == Outcome::kWaitWritable) reader_.ReleaseIfEmpty();
    return *stop;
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
  if (head.status == HeadStatus::kNotReady) return Outcome::kParked;
  if (head.status == HeadStatus::kEndOfInput || head.status == HeadStatus::kReadFailure) {
    TrimScratch(reader_.Taken() - head_start_);
    return Outcome::kClose;
  }
  if (head.status == HeadStatus::kRejected) {
    TrimScratch(reader_.Taken() - head_start_);
    (void)writer_.Write(RejectReplyBytes(head.reject));
    (void)writer_.Flush();
    then_ = head.reject == RejectKind::kHeadTooLarge ? Then::kCloseAfterWait : Then::kClose;
    phase_ = Phase::kSend;
    return std::nullopt;
  }
  request.peer = peer_;
  last_was_post_ = std::string_view(request.method) == "POST";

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
      // The request waits for its body in the connection's own record: a
      // copy of what it holds, while the scratch keeps its storage.
      r.request = std::make_unique<HttpRequest>(request);
    }
    return stop;
  }
  Serve(request, nullptr);
  TrimScratch(reader_.Taken() - head_start_);
  return std::nullopt;
}

// Reads the body bytes the handler asked for, then runs it.
std::optional<Connection::Outcome> Connection::Gather() {
  InRequest& r = *in_request_;
  HttpRequest& request = r.request != nullptr ? *r.request : ThreadScratch().request;
  GatheredBody& g = r.gathered;
  // The "100 Continue" has to reach the peer before it sends the body.
  if (!writer_.Empty()) {
    switch (writer_.Pump()) {
      case ConnWriter::Pumped::kDone: break;
      case ConnWriter::Pumped::kNotReady: return Outcome::kWaitWritable;
      case ConnWriter::Pumped::kYield: return Outcome::kYield;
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
  if (r.request != nullptr) {
    std::unique_ptr<HttpRequest> owned = std::move(r.request);
    Serve(*owned, &gathered);
  } else {
    Serve(request, &gathered);
  }
  TrimScratch(reader_.Taken() - head_start_);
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
    // What the reply wrote so far goes out, then the connection closes.
    (void)writer_.Flush();
  } else {
    response.Finish();
    reply_reusable_ = response.MayReuse();
    over_limit_ = response.RequestOverLimit();
  }
  const bool then_close = panic.has_value();
  if (response.HeadWaitsForDrain()) {
    // The reply's bytes are held behind a head that the drain decides.
    InRequest& r = Keep();
    r.body = request.body;
    r.close_requested = request.close_requested;
    r.then_close = then_close;
    r.head = std::make_unique<DeferredHead>(response.TakeDeferredHead());
    r.dropped = r.head->drained;
    phase_ = Phase::kDrain;
    return;
  }
  PlanAfterReply(request.body, request.close_requested, then_close);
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
  writer_.PutFirst(std::move(r.head->heads[static_cast<int>(outcome)]));
  r.head.reset();  // the other heads are of no more use
  writer_.Release();
  PlanAfterReply(r.body, r.close_requested, r.then_close);
  return std::nullopt;
}

std::optional<Connection::Outcome> Connection::Send() {
  bool sent = false;
  switch (writer_.Pump()) {
    case ConnWriter::Pumped::kDone: sent = !writer_.CutShort(); break;
    case ConnWriter::Pumped::kNotReady: return Outcome::kWaitWritable;
    case ConnWriter::Pumped::kYield: return Outcome::kYield;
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
  head_start_ = reader_.Taken();
  if (reader_.ReadThisRun() && reader_.BufferedSize() == 0 && reader_.SourceDrained()) {
    // Everything sent so far has been read: the next bytes will be
    // announced, so there is no need to look for them now. Only a read in
    // this run tells: bytes that came before it (while the reply waited for
    // the socket, say) were announced by a report that is used up.
    return Outcome::kParked;
  }
  return std::nullopt;
}

}  // namespace http
