// One connection served to its end on the calling thread, over any byte
// source and sink.
#pragma once

#include <string>

#include "http/conn_io.h"
#include "http/connection.h"
#include "http/handler.h"

namespace support {

// ServeConnection() runs the connection loop until the connection ends and
// returns how it ended (kClose or kCloseAfterWait; nothing is shut down and
// nobody waits). Where the server would park the connection until the
// socket is ready, it runs it again at once: a source or sink that answers
// "not ready" is simply asked again.
http::Connection::Outcome ServeConnection(http::Handler& handler, http::ByteSource& source, http::ByteSink& sink,
                                          std::string peer);

}  // namespace support
