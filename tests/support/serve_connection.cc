/*
 * Drives one http::Connection on the calling thread, resuming it until it reports an outcome that
 * ends it.
 */
#include "tests/support/serve_connection.h"

#include <utility>

namespace support {

http::Connection::Outcome ServeConnection(http::Handler& handler, http::ByteSource& source, http::ByteSink& sink,
                                          std::string peer) {
  using Outcome = http::Connection::Outcome;
  http::Connection connection(source, sink, handler, std::move(peer));
  for (;;) {
    const Outcome outcome = connection.Run();
    // The same connection object is run again, so its state carries over.
    if (outcome != Outcome::kParked && outcome != Outcome::kWaitWritable && outcome != Outcome::kYield) return outcome;
  }
}

}  // namespace support
