/*
 * Keeps one optional callback per thread and runs it on the announcing thread.
 */
#include "http/blocking.h"

namespace http {
namespace {

thread_local BlockingHook t_hook = nullptr;

}  // namespace

void SetBlockingHook(BlockingHook hook) { t_hook = hook; }

void AnnounceBlocking() {
  if (t_hook != nullptr) t_hook();
}

}  // namespace http
