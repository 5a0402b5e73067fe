// The operator log: the one place where the server writes messages.
#pragma once

#include <string_view>

namespace http {

// OperatorLog writes one message to standard error, prefixed with the local
// date and time, ending in a newline; writes are serialised.
class OperatorLog {
 public:
  // LoadTimeZone() reads the local time zone now. Call it once at start-up,
  // before the listener opens: the zone's file would otherwise be opened on
  // the first message, which may be written just when every descriptor is
  // in use, and the log would then stay on UTC.
  static void LoadTimeZone();
  static void Write(std::string_view message);
};

}  // namespace http
