// Reason phrases and HTTP dates, shared by every reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace http {

// ReasonPhrase() returns the phrase of `code`, or "" when it has none.
std::string_view ReasonPhrase(int code);

// FormatHttpDate() writes the 29-byte IMF-fixdate (RFC 9110 section 5.6.7)
// of a time in whole seconds since the Unix epoch, always in GMT.
std::string FormatHttpDate(int64_t unix_seconds);
void FormatHttpDate(int64_t unix_seconds, char out[29]);

// CurrentHttpDate() copies the current time as an HTTP date into `out`.
// Each thread formats the text at most once per second and reads it
// without a lock.
void CurrentHttpDate(char out[29]);

}  // namespace http
