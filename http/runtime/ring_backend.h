// The ring backend of the connection runtime (queue_backend.h): each queue
// is a ring (io_uring, platform/io_ring.h). A connection has one multishot
// receive on its queue's ring, whose bytes wait in its slot's inbox, and
// its replies leave as sends on the ring; the design note in
// http/runtime/runtime.h tells how, and how a stuck thread's requests are
// taken over.
#pragma once

#include <memory>

#include "http/runtime/queue_backend.h"

namespace http::runtime {

struct Core;

// Only where platform::IoRing::Available().
std::unique_ptr<QueueBackend> MakeRingBackend(Core& core);

}  // namespace http::runtime
