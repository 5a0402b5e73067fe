// The standard descriptors 0, 1 and 2.
#pragma once

namespace platform {

// ReserveStandardDescriptors() opens each of the descriptors 0, 1 and 2
// that is closed on `placeholder` (read-only for 0, write-only for 1 and 2),
// so that no socket or file opened later takes one of those numbers and
// then receives what is written to standard output or standard error. Open
// ones are left as they are. Call it before anything else opens a
// descriptor. False when a closed one could not be filled.
[[nodiscard]] bool ReserveStandardDescriptors(const char* placeholder = "/dev/null");

}  // namespace platform
