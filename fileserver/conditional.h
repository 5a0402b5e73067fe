// Conditional requests (RFC 9110 section 13): If-Match,
// If-Unmodified-Since, If-None-Match, If-Modified-Since and If-Range.
#pragma once

#include <cstdint>
#include <string_view>

#include "http/request.h"
#include "http/response.h"
#include "platform/files.h"

namespace fileserver {

// ParseHttpDate() reads an IMF-fixdate, an RFC 850 date or an asctime date
// with nothing trailing. Returns false when the text is no HTTP date.
[[nodiscard]] bool ParseHttpDate(std::string_view text, int64_t* unix_seconds);

// PreconditionCheck() evaluates the conditional headers of `request`
// against the modification time. When it has answered (304 or 412 through
// `response`) it returns true. Otherwise it returns false and stores in
// `*range` the Range value to honour (empty when none or cancelled by
// If-Range).
[[nodiscard]] bool PreconditionCheck(http::Response& response, const http::HttpRequest& request,
                                     platform::FileTime mtime, std::string_view* range);

// NotModifiedForDirectory() evaluates If-Modified-Since only; true when the
// directory counts as not modified.
bool NotModifiedForDirectory(const http::HttpRequest& request, platform::FileTime mtime);

// NotModifiedReply() removes Content-Type, Content-Length and
// Content-Encoding (and Last-Modified when an Etag is set) and sets 304.
void NotModifiedReply(http::Response& response);

}  // namespace fileserver
