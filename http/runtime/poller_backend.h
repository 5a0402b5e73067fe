// The poller backend of the connection runtime (queue_backend.h): each
// queue is a readiness poller (epoll or kqueue, platform/poller.h) that
// watches its sockets edge-triggered; a connection reads and writes its
// socket itself.
#pragma once

#include <memory>

#include "http/runtime/queue_backend.h"

namespace http::runtime {

struct Core;

std::unique_ptr<QueueBackend> MakePollerBackend(Core& core);

}  // namespace http::runtime
