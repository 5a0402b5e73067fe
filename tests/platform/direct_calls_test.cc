// The calls every request makes (a file's open, read and close; a
// socket's read and write; the poller's wait) go to the kernel directly
// on Linux, not through the C library's wrappers, which are cancellation
// points. The effect shows as a pending cancellation: a wrapper acts on it
// and ends the thread, a direct call returns. Under a sanitizer the
// wrappers stay on purpose (platform/sanitizers.h).
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/poller.h"
#include "platform/sanitizers.h"
#include "platform/socket.h"

namespace {

struct Call {
  const char* name;
  std::function<void()> run;
};

[[maybe_unused]] void* RunWithCancellationPending(void* argument) {
  auto* call = static_cast<Call*>(argument);
  (void)pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  (void)pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
  (void)pthread_cancel(pthread_self());
  call->run();
  return nullptr;
}

// True when `call` ran to its end with a cancellation pending.
[[maybe_unused]] bool RunsThroughPendingCancellation(Call& call) {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, RunWithCancellationPending, &call) != 0) return false;
  void* result = nullptr;
  (void)pthread_join(thread, &result);
  return result != PTHREAD_CANCELED;
}

TEST(DirectCallsTest, RequestCallsAreNoCancellationPoints) {
#if !defined(__linux__)
  GTEST_SKIP() << "direct kernel calls are made on Linux only";
#elif defined(ORVANE_SANITIZED)
  GTEST_SKIP() << "sanitizer builds keep the C library's wrappers";
#else
  char path[] = "/tmp/direct_calls_XXXXXX";
  const int made = mkstemp(path);
  ASSERT_GE(made, 0);
  ASSERT_EQ(write(made, "hello", 5), 5);
  close(made);
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sockets), 0);
  ASSERT_EQ(write(sockets[1], "ab", 2), 2);
  const int poller = platform::CreatePoller();
  ASSERT_GE(poller, 0);

  int opened = -1;
  char buffer[8];
  Call calls[] = {
      {"open", [&] { opened = platform::OpenReadOnly(path); }},
      {"read", [&] { (void)platform::ReadHandle(opened, buffer, sizeof buffer); }},
      {"close", [&] { platform::CloseHandle(opened); }},
      {"socket read", [&] { (void)platform::ReadNow(sockets[0], buffer, sizeof buffer); }},
      {"socket write", [&] {
         iovec piece{const_cast<char*>("x"), 1};
         (void)platform::WriteNow(sockets[0], &piece, 1);
       }},
      {"socket write of pieces", [&] {
         iovec pieces[2] = {{const_cast<char*>("y"), 1}, {const_cast<char*>("z"), 1}};
         (void)platform::WriteNow(sockets[0], pieces, 2);
       }},
      {"poller wait", [&] {
         platform::Report report;
         (void)platform::WaitReady(poller, 0, &report, 1);
       }},
  };
  for (Call& call : calls) {
    EXPECT_TRUE(RunsThroughPendingCancellation(call)) << call.name << " went through a cancellation point";
  }
  EXPECT_GE(opened, 0);
  char got[8] = {};
  EXPECT_EQ(read(sockets[1], got, sizeof got), 3);
  EXPECT_EQ(std::string(got, 3), "xyz");
  close(poller);
  close(sockets[0]);
  close(sockets[1]);
  unlink(path);
#endif
}

}  // namespace
