#include "platform/memory.h"

// A C library header first: it is what defines __GLIBC__, which the
// branches below test.
#include <stdlib.h>

#if defined(__GLIBC__)
#include <malloc.h>
#elif defined(__APPLE__)
#include <malloc/malloc.h>
#endif

namespace platform {

void ReturnFreedMemory() {
#if defined(__GLIBC__)
  // Trims the top of every arena and releases the free pages inside them.
  (void)::malloc_trim(0);
#elif defined(__APPLE__)
  // 0: as much as every zone can give back.
  (void)::malloc_zone_pressure_relief(nullptr, 0);
#endif
}

}  // namespace platform
