// Times the directory listing of a 10,000-entry directory: the whole path
// the server runs (read the directory, sort, write the page through a
// response into a discarding connection) and the page building alone.
//
// Usage: listing_bench [iterations]   (default 50)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fileserver/listing.h"
#include "http/conn_io.h"
#include "http/request.h"
#include "http/response.h"
#include "platform/files.h"

namespace {

constexpr int kEntries = 10000;

// Stands in for the client connection: it adds up the lengths of the buffers it is handed and
// reports success, so the timings include no socket cost and the total gives the reply size.
class DiscardSink : public http::ByteSink {
 public:
  bool WriteV(const struct iovec* iov, int count) override {
    for (int i = 0; i < count; ++i) bytes += iov[i].iov_len;
    return true;
  }
  size_t bytes = 0;
};

// The steady clock is unaffected by wall-clock changes, and the double-based duration keeps
// fractions: 1500 microseconds give 1.5.
double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 50;
  // atoi yields 0 for text without a leading number, so "abc" ends here too; past this point the
  // divisions by iterations are well defined.
  if (iterations <= 0) return 1;

  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/listing_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  for (int i = 0; i < kEntries; ++i) {
    // Names that need percent-encoding and HTML escaping now and then.
    std::string name = dir + "/file " + std::to_string(i) + (i % 10 == 0 ? " & <more>.txt" : ".txt");
    int fd = open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    // Closed at once so that 10,000 descriptors do not pile up against the process limit.
    close(fd);
  }

  size_t page_bytes = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) {
    // Opened anew on each pass, so full_ms also covers opening and closing the directory.
    int fd = platform::OpenReadOnly(dir);
    if (fd < 0) return 1;
    http::HttpRequest request;
    request.method = "GET";
    DiscardSink sink;
    http::ConnWriter writer(sink);
    http::Response response(writer, request);
    fileserver::ListingPage(response, request, fd, dir);
    response.Finish();
    platform::CloseHandle(fd);
    page_bytes = sink.bytes;
  }
  const double full_ms = MillisecondsSince(start) / iterations;

  std::vector<platform::DirectoryEntry> entries;
  int dir_fd = platform::OpenReadOnly(dir);
  if (dir_fd < 0 || platform::ReadDirectory(dir_fd, &entries) != 0) return 1;
  platform::CloseHandle(dir_fd);
  // The clock restarts only after the entries are read, which keeps directory I/O out of build_ms.
  start = std::chrono::steady_clock::now();
  size_t built = 0;
  // The vector is passed by value: each pass copies and sorts the entries in the order they were
  // read, and build_ms includes that copy.
  for (int i = 0; i < iterations; ++i) built += fileserver::ListingPageBytes(entries).size();
  const double build_ms = MillisecondsSince(start) / iterations;

  std::printf("entries: %d, reply bytes: %zu, page bytes: %zu\n", kEntries, page_bytes,
              built / static_cast<size_t>(iterations));
  std::printf("read + sort + write through the response: %.3f ms per listing\n", full_ms);
  std::printf("sort + build the page in memory:          %.3f ms per listing\n", build_ms);

  std::filesystem::remove_all(dir);
  return 0;
}
