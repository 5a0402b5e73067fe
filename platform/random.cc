#include "platform/random.h"

#include <cerrno>
#include <cstdint>

#if defined(__APPLE__)
#include <stdlib.h>
#else
#include <sys/random.h>
#endif

namespace platform {

bool SecureRandomBytes(void* buf, size_t n) {
#if defined(__APPLE__)
  // arc4random_buf() draws from the kernel's generator and cannot fail.
  arc4random_buf(buf, n);
  return true;
#else
  // getrandom() may return fewer bytes than asked (large requests, signals)
  // or fail with EINTR before the pool is ready; keep going until all are in.
  auto* out = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t got = getrandom(out + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return false;  // never expected; avoids spinning forever
    done += static_cast<size_t>(got);
  }
  return true;
#endif
}

}  // namespace platform
