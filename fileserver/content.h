// Sending one file: validators, preconditions, media type, ranges and the
// streamed body.
#pragma once

#include <cstdint>
#include <string_view>

#include "http/request.h"
#include "http/response.h"
#include "platform/files.h"

namespace fileserver {

// SetLastModified() sets "Last-Modified" to the HTTP date of `mtime`, the
// fraction of the second cut off. A time of exactly the Unix epoch counts
// as unknown and sets nothing.
void SetLastModified(http::Response& response, platform::FileTime mtime);

// ExtensionOf() returns the suffix of `name` from its last ".", looking no
// further back than a "/"; "" when there is no dot (".profile" gives
// ".profile", "a." gives ".").
std::string_view ExtensionOf(std::string_view name);

// ContentReply() answers with the file `fd` (open, at offset 0) of `size`
// bytes: Last-Modified, the preconditions (which may answer 304 or 412),
// Content-Type from the extension of `name` or from the first 512 bytes,
// the range decision (which may answer 416), Accept-Ranges, Content-Length,
// the status, and the body unless the method is HEAD. Failures are answered
// with FileErrorReply. An `fd` of -1 stands for content that must not be
// read (a named pipe or device): it is treated as empty and `size` must be 0.
void ContentReply(http::Response& response, const http::HttpRequest& request,
                  std::string_view name, platform::FileTime mtime, int64_t size, int fd);

}  // namespace fileserver
