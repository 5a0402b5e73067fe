// The process's table of descriptors, grown once ahead of need.
//
// Linux keeps a process's open descriptors in a table that it doubles as
// numbers climb past its size (64, 128, 256, ...). In a process with more
// than one thread each doubling waits for an RCU grace period, and the call
// that needed the room (an accept in a burst of connections) waits with it,
// milliseconds to tens of them; every connection behind it waits too. The
// same growth while the process still has one thread costs no wait, so the
// launcher grows the table once, before any thread starts.
#pragma once

namespace platform {

// The table is grown to at most this many descriptors: enough for any
// burst this server meets, and a table of half a megabyte of kernel memory.
inline constexpr int kMostReservedDescriptors = 65536;

// GrowDescriptorTable() makes room in the table for as many descriptors as
// the soft RLIMIT_NOFILE allows (at most kMostReservedDescriptors), so that
// later opens never grow it. It opens no descriptor for good and leaves
// every open one as it is. It needs one of the standard descriptors open
// (ReserveStandardDescriptors()). Returns 0 or -errno. Elsewhere (macOS)
// there is nothing to grow: it does nothing and returns 0.
int GrowDescriptorTable();

}  // namespace platform
