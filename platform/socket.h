// TCP socket calls: the listener, accepted-connection options, and I/O
// with the EINTR retry inside. A write to a peer that has gone fails with
// EPIPE instead of raising SIGPIPE: MSG_NOSIGNAL on Linux, SO_NOSIGPIPE on
// macOS (set on the listener, inherited by every accepted socket).
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <string>

#include "platform/poller.h"

namespace platform {

// ListenBacklog() reads the kernel's connection-queue limit once per
// process: its value when readable and not 0, capped at 65535; else 128.
int ListenBacklog();

// ListenTcp4() creates an IPv4 TCP socket with SO_REUSEADDR (and
// SO_NOSIGPIPE where the system has it; on Linux, the options of
// ConfigureConnection() and a limit of 32 KiB on the unsent bytes an
// accepted socket holds, all inherited by every accepted socket), binds it
// to `ip`:`port` and listens. Returns the descriptor, or -errno. `*bound_port`
// receives the port actually bound (useful with port 0).
int ListenTcp4(const std::string& ip, uint16_t port, uint16_t* bound_port);

// CreateAcceptWakeup() makes the wake-up that ends a blocked
// AcceptConnection() where shutting the listener down does not (macOS);
// elsewhere it leaves `out` empty. Returns 0 or -errno.
int CreateAcceptWakeup(Wakeup* out);

// AcceptConnection() waits for and accepts one connection (close-on-exec,
// non-blocking: reads, writes and transfers on it never wait). Returns the
// descriptor or -errno; `*peer` receives "ip:port" of the remote end. A
// woken `wakeup` ends the wait with -ESHUTDOWN.
int AcceptConnection(int listen_fd, const Wakeup& wakeup, std::string* peer);

// ConfigureConnection() gives an accepted socket TCP_NODELAY and keep-alive
// probing (15 s idle, 15 s interval, 9 probes) and, where the system has
// it, makes sure of SO_NOSIGPIPE. On Linux the socket has them from its
// listener already, and nothing is called. False when the connection cannot
// be served safely: the SIGPIPE guard could not be set (the peer has
// already reset it).
[[nodiscard]] bool ConfigureConnection(int fd);

// kNotReady: the socket has no byte to read yet, or takes no byte now.
inline constexpr long kNotReady = -2;
// ReadNow() reads without waiting: bytes read (> 0), 0 at end of input,
// kNotReady when nothing has arrived, or -1 on a failure.
long ReadNow(int fd, char* buf, size_t cap);
// WriteNow() writes what the socket takes now of the vectors: bytes written
// (>= 0), kNotReady when it takes nothing, or -1 on a failure. A peer that
// has gone makes it fail without raising SIGPIPE. With `more_follows`, the
// caller sends more at once: a partly filled packet waits for those bytes
// instead of leaving alone (Linux; elsewhere the flag changes nothing).
long WriteNow(int fd, const struct iovec* iov, int count, bool more_follows = false);
// ShutdownSend() shuts down the sending side.
void ShutdownSend(int fd);
void Close(int fd);
// ShutdownListener() wakes a thread blocked in AcceptConnection() on `fd`
// with a failure, so that an accept loop can end: it shuts the listener
// down and wakes `wakeup`.
void ShutdownListener(int fd, const Wakeup& wakeup);

// Whether accept() failed for lack of file descriptors (a temporary cause).
bool IsDescriptorExhaustion(int err);
// Whether accept() failed because the peer aborted first (skipped silently).
bool IsAbortedConnection(int err);

}  // namespace platform
