// Cryptographically secure random bytes from the operating system.
#pragma once

#include <cstddef>

namespace platform {

// SecureRandomBytes() fills `buf` with `n` bytes from the kernel's secure
// random source. Returns false when the source fails; `buf` is then not
// fully filled and must not be used.
[[nodiscard]] bool SecureRandomBytes(void* buf, size_t n);

}  // namespace platform
