// Both ends of a loopback TCP connection made the server's way.
#pragma once

namespace support {

// A listener made by platform::ListenTcp4() on an ephemeral port, a
// blocking `client` connected to it, and the `server` end, accepted and
// configured as the server does (non-blocking). The listener is closed once
// the connection is accepted.
class LoopbackConnection {
 public:
  LoopbackConnection();
  ~LoopbackConnection();
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  bool ok() const { return client >= 0 && server >= 0; }
  void CloseServer();

  int client = -1;
  int server = -1;
};

}  // namespace support
