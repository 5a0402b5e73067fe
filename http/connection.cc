#include "http/connection.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <utility>

#include "http/response.h"
#include "http/operator_log.h"

namespace http {
namespace {

constexpr int64_t kBodyCloseLimit = 262144;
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

// The body-close rule, applied after every reply: reads what is left of a
// request body, within limits, so the connection can carry another
// request. Returns true when the body was closed before its end.
bool CloseRequestBody(HttpRequest& request) {
  RequestBody& body = request.body;
  if (body.Closed()) return false;
  bool early = false;
  if (body.AtEnd() || !body.HasBody() || (body.Declared() > 0 && request.close_requested)) {
    // nothing to read
  } else if (body.Declared() > 0 && body.Remaining() > kBodyCloseLimit) {
    early = true;
  } else {
    bool ended = false, failed = false;
    if (body.Discard(kBodyCloseLimit, &ended, &failed) == kBodyCloseLimit) early = true;
  }
  body.Close();
  return early;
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

Connection::Connection(ByteSource& source, ByteSink& sink, Handler& handler, std::string peer)
    : reader_(source), writer_(sink), handler_(handler), peer_(std::move(peer)) {}

Connection::Outcome Connection::Run() {
  using Outcome = Connection::Outcome;
  for (;;) {
    reader_.AllowParking(true);
    if (between_requests_) {
      // Wait, without a time limit, for the start of the next request. An
      // idle connection holds no buffer block meanwhile.
      reader_.ReleaseIfEmpty();
      int waited = reader_.WaitFor(4);
      if (waited == ByteSource::kNotReady) return Outcome::kParked;
      if (waited != 1) return Outcome::kClose;
      between_requests_ = false;
    }

    RequestScratch& scratch = ThreadScratch();
    HttpRequest& request = scratch.request;
    HeadResult head = ReadRequestHead(reader_, last_was_post_ ? "POST" : "", request, &progress_);
    if (head.status == HeadStatus::kNotReady) {
      reader_.ReleaseIfEmpty();
      return Outcome::kParked;
    }
    reader_.AllowParking(false);
    if (head.status == HeadStatus::kEndOfInput || head.status == HeadStatus::kReadFailure) return Outcome::kClose;
    if (head.status == HeadStatus::kRejected) {
      (void)writer_.Write(RejectReplyBytes(head.reject));
      (void)writer_.Flush();
      return head.reject == RejectKind::kHeadTooLarge ? Outcome::kCloseAfterWait : Outcome::kClose;
    }
    request.peer = peer_;
    last_was_post_ = request.method == "POST";

    Response response(writer_, request, &scratch.reply);
    if (!response.ExpectDecision()) {
      CloseRequestBody(request);
      return Outcome::kClose;
    }
    try {
      handler_.Serve(response, request);
    } catch (const std::exception& e) {
      OperatorLog::Write("http: panic serving " + peer_ + ": " + e.what() + "\n" + TraceText());
      CloseRequestBody(request);
      (void)writer_.Flush();
      return Outcome::kClose;
    } catch (...) {
      OperatorLog::Write("http: panic serving " + peer_ + ": unknown exception\n" + TraceText());
      CloseRequestBody(request);
      (void)writer_.Flush();
      return Outcome::kClose;
    }
    response.Finish();
    if (CloseRequestBody(request)) response.MarkBodyClosedEarly();
    if (!response.MayReuse()) {
      return response.RequestOverLimit() || response.BodyClosedEarly() ? Outcome::kCloseAfterWait
                                                                        : Outcome::kClose;
    }
    between_requests_ = true;
    if (reader_.BufferedSize() == 0 && reader_.SourceDrained()) {
      // Everything sent so far has been read: the next bytes will be
      // announced, so there is no need to look for them now.
      reader_.ReleaseIfEmpty();
      return Outcome::kParked;
    }
  }
}

}  // namespace http
