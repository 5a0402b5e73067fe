// Giving freed heap memory back to the system.
//
// The allocator keeps memory that the program has freed, to hand it out
// again; after a burst of connections that can be many megabytes that stay
// resident while the server is idle. ReturnFreedMemory() asks it to give
// back what it can. It walks the heap, so it is for rare calls (once the
// server has gone idle), not for every request.
#pragma once

namespace platform {

void ReturnFreedMemory();

}  // namespace platform
