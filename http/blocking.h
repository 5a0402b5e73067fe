// Calls that may wait a long time on one connection announce it, so that
// the runtime can give the other connections another thread at once
// instead of noticing the wait a tick later.
#pragma once

namespace http {

using BlockingHook = void (*)();

// SetBlockingHook() sets what AnnounceBlocking() calls on this thread
// (nothing by default).
void SetBlockingHook(BlockingHook hook);

// AnnounceBlocking() says that this thread is about to start a call that
// may wait long for its peer (a large transfer).
void AnnounceBlocking();

}  // namespace http
