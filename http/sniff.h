// Content sniffing: the media type of a body from its first bytes, for
// replies whose handler set none.
#pragma once

#include <string_view>

namespace http {

// SniffContentType() returns the media type of data from its first 512
// bytes; never empty ("application/octet-stream" when nothing matches).
// Stateless and allocation-free.
std::string_view SniffContentType(std::string_view data);

}  // namespace http
