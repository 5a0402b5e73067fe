/*
 * Builds a connected TCP pair on one thread: the kernel completes the blocking connect from the
 * listen backlog, so accepting afterwards does not deadlock. A failed step leaves at least one end
 * negative, which makes ok() false.
 */
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/socket.h"

namespace support {

LoopbackConnection::LoopbackConnection() {
  uint16_t port = 0;
  const int listener = platform::ListenTcp4("127.0.0.1", 0, &port);
  if (listener < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client >= 0 && ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    platform::Wakeup none;
    server = platform::AcceptConnection(listener, none, nullptr);
    if (server >= 0 && !platform::ConfigureConnection(server)) CloseServer();
  }
  ::close(listener);
}

LoopbackConnection::~LoopbackConnection() {
  CloseServer();
  if (client >= 0) ::close(client);
}

// Resetting to -1 lets a test close this end early without the destructor closing it twice.
void LoopbackConnection::CloseServer() {
  if (server >= 0) platform::Close(server);
  server = -1;
}

}  // namespace support
