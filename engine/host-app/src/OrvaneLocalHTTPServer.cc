// OrvaneLocalHTTPServer ROOT: publishes the directory ROOT, read-only, over
// HTTP/1.x on 127.0.0.1:8093. No options and no output on success.
#include <cstdio>
#include <cstdlib>

#include "fileserver/resolve.h"
#include "http/operator_log.h"
#include "http/router.h"
#include "http/server.h"
#include "platform/descriptor_table.h"
#include "platform/signals.h"
#include "platform/standard_streams.h"

namespace {

constexpr char kListenIp[] = "127.0.0.1";
constexpr uint16_t kListenPort = 8093;

}  // namespace

int main(int argc, char** argv) {
  // Before any descriptor opens: a closed standard stream is filled, so no
  // socket takes its number and receives the log's lines.
  if (!platform::ReserveStandardDescriptors()) return 0;
  if (argc < 2) {
    std::fputs("usage: OrvaneLocalHTTPServer ROOT\n", stderr);
    return 2;
  }
  // While this is the only thread: grown later, under a burst of
  // connections, every growth of the table would hold up the accepts.
  // Without it the server only runs slower, so a failure is let be.
  (void)platform::GrowDescriptorTable();
  platform::InstallSignalBehaviour();
  http::OperatorLog::LoadTimeZone();

  // The root is taken byte for byte; it is not examined until a request.
  fileserver::FileService files(argv[1]);
  http::Router router;
  if (!router.Register("/", &files)) return 0;

  http::HttpServer server(kListenIp, kListenPort, router);
  if (server.Listen() != 0) return 0;  // typically: the port is taken
  (void)server.Serve();  // returns only on a permanent failure
  // Exit without waiting for connections still being served.
  std::_Exit(0);
}
