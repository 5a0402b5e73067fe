// The connection loop: the requests of one connection, read and answered
// one after another, with the persistence rules and the body-close rule.
#pragma once

#include <string>

#include "http/conn_io.h"
#include "http/handler.h"
#include "http/request.h"

namespace http {

// One connection between requests holds only this record: its buffers are
// given back while empty, and the request and reply being worked on live in
// storage of the thread that runs it.
class Connection {
 public:
  enum class Outcome {
    kParked,          // waiting for bytes of the next request head
    kWaitWritable,    // parked until the socket takes more output: the runtime watches the
                      // socket for writability from now on, then runs it again when it is reported
    kClose,           // close now
    kCloseAfterWait,  // shut down the sending side, close 500 ms later
  };

  Connection(ByteSource& source, ByteSink& sink, Handler& handler, std::string peer);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Run() serves requests until the connection has to wait for bytes of a
  // request head that have not arrived (kParked: call Run() again once the
  // source is readable; nothing is lost) or ends. With a source that never
  // answers "not ready", it returns only when the connection ends.
  Outcome Run();

 private:
  ConnReader reader_;
  ConnWriter writer_;
  Handler& handler_;
  std::string peer_;
  bool between_requests_ = false;  // waiting for 4 bytes of the next request
  bool last_was_post_ = false;
  HeadProgress progress_;
};

}  // namespace http
