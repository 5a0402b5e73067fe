// Conditional requests (RFC 9110 section 13): If-Match,
// If-Unmodified-Since, If-None-Match, If-Modified-Since and If-Range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/request.h"
#include "http/response.h"
#include "platform/files.h"

namespace fileserver {

// ParseHttpDate() reads an IMF-fixdate, an RFC 850 date or an asctime date
// with nothing trailing. Returns false when the text is no HTTP date.
[[nodiscard]] bool ParseHttpDate(std::string_view text, int64_t* unix_seconds);

// ScanEntityTag() returns the length of the well-formed entity tag
// (RFC 9110 section 8.8.3: optional "W/", then a quoted run of etagc bytes)
// at the very start of `text`, or 0 when none stands there.
size_t ScanEntityTag(std::string_view text);

// Entity-tag comparisons (RFC 9110 section 8.8.3.2). Both are false when
// either tag is empty, so an absent Etag never matches.
bool StrongEtagMatch(std::string_view a, std::string_view b);
bool WeakEtagMatch(std::string_view a, std::string_view b);

// EtagListMatches() walks an If-Match / If-None-Match list. True when the
// walk reaches "*" or a tag matching `etag` (weakly when `weak`, else
// strongly) before the list ends or a malformed element stops it.
bool EtagListMatches(std::string_view list, std::string_view etag, bool weak);

// The result of one conditional header.
enum class Condition { kAbsent, kHolds, kFails };

// The single conditions. Empty `value` means the header is absent; a zero
// FileTime (the Unix epoch) means there is no modification time.
Condition CheckIfMatch(std::string_view value, std::string_view etag);
Condition CheckIfUnmodifiedSince(std::string_view value, platform::FileTime mtime);
Condition CheckIfNoneMatch(std::string_view value, std::string_view etag);
Condition CheckIfModifiedSince(std::string_view method, std::string_view value,
                               platform::FileTime mtime);
Condition CheckIfRange(std::string_view method, std::string_view value, std::string_view etag,
                       platform::FileTime mtime);

// The request and response facts the evaluation reads: the first value of
// each header ("" when absent) and the response's Etag ("" when none).
struct ConditionalHeaders {
  std::string_view method = {};
  std::string_view if_match = {};
  std::string_view if_unmodified_since = {};
  std::string_view if_none_match = {};
  std::string_view if_modified_since = {};
  std::string_view range = {};
  std::string_view if_range = {};
  std::string_view etag = {};
};

enum class PreconditionOutcome { kProceed, kNotModified, kPreconditionFailed };

struct PreconditionResult {
  PreconditionOutcome outcome = PreconditionOutcome::kProceed;
  std::string_view range;  // the Range value to honour when kProceed
};

// EvaluatePreconditions() decides, without replying, what PreconditionCheck
// does: 412, 304, or go on with the (possibly cancelled) Range value.
PreconditionResult EvaluatePreconditions(const ConditionalHeaders& headers,
                                         platform::FileTime mtime);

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
