// The operator log: the one place where the server writes messages.
#pragma once

#include <string_view>

namespace http {

// OperatorLog writes one message to standard error, prefixed with the local
// date and time, ending in a newline; writes are serialised.
class OperatorLog {
 public:
  static void Write(std::string_view message);
};

}  // namespace http
