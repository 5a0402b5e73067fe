// How many more file descriptors this process may open.
#pragma once

namespace platform {

// DescriptorsLeft() is the soft descriptor limit (RLIMIT_NOFILE) less the
// descriptors open now: how many more an open, a socket or an accept may
// take before they fail with EMFILE. Only the lowest 65,536 numbers are
// looked at; the answer is at most INT_MAX. -1 when the limit is unknown.
int DescriptorsLeft();

}  // namespace platform
