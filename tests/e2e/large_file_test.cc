// A 1 GiB file through the real binary: byte-identical content, and a
// resident size that does not grow with the file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/netns.h"
#include "tests/support/test_server.h"

namespace {

constexpr int64_t kSize = int64_t{1} << 30;

// FNV-1a over a byte stream, fed piece by piece.
struct Fnv {
  uint64_t h = 1469598103934665603ull;
  void Add(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
  }
};

long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(LargeFileTest, OneGibibyteIsStreamedWithFlatMemory) {
  support::TempDir dir;
  std::string path = dir.path() + "/big.bin";
  // A sparse file with distinct bytes at scattered offsets, so that a
  // misplaced or repeated block changes the checksum.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kSize), 0);
  Fnv want;
  {
    for (int64_t off = 0; off < kSize; off += 7 << 20) {
      std::string mark = "mark@" + std::to_string(off);
      ASSERT_EQ(::pwrite(fd, mark.data(), mark.size(), off), static_cast<ssize_t>(mark.size()));
    }
    ::fsync(fd);
    int rfd = ::open(path.c_str(), O_RDONLY);
    std::string buf(1 << 20, '\0');
    ssize_t n;
    while ((n = ::read(rfd, buf.data(), buf.size())) > 0) want.Add(buf.data(), static_cast<size_t>(n));
    ::close(rfd);
  }
  ::close(fd);

  std::string report = support::InNetworkNamespace([&] {
    support::ServerProcess server({dir.path()});
    if (!server.WaitListening()) return std::string("listening=no\n");
    // Resident size once the transfer is under way (the connection's own
    // set-up is behind it), and the largest seen after that.
    long rss_start = -1;
    int s = support::ConnectLoopback(8093);
    if (s < 0) return std::string("connect=no\n");
    std::string req = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    (void)::send(s, req.data(), req.size(), 0);
    std::string head;
    std::string buf(1 << 20, '\0');
    Fnv got;
    int64_t body = 0;
    long rss_max = 0;
    int64_t next_sample = 64 << 20;
    for (;;) {
      ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      const char* p = buf.data();
      size_t len = static_cast<size_t>(n);
      if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") {
        size_t i = 0;
        while (i < len && (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n")) head.push_back(p[i++]);
        p += i;
        len -= i;
      }
      got.Add(p, len);
      body += static_cast<int64_t>(len);
      if (body >= next_sample) {
        long rss = RssKb(server.pid());
        if (rss_start < 0) rss_start = rss;
        rss_max = std::max(rss_max, rss);
        next_sample += 64 << 20;
      }
      if (body >= kSize) break;
    }
    ::close(s);
    std::ostringstream r;
    r << "length_header=" << (head.find("\r\nContent-Length: 1073741824\r\n") != std::string::npos ? "yes" : "no")
      << "\nbody=" << body << "\nsame=" << (got.h == want.h ? "yes" : "no") << "\nrss_growth_kb="
      << (rss_max - rss_start) << "\n";
    return r.str();
  });
  EXPECT_NE(report.find("length_header=yes\n"), std::string::npos) << report;
  EXPECT_NE(report.find("body=1073741824\n"), std::string::npos) << report;
  EXPECT_NE(report.find("same=yes\n"), std::string::npos) << report;
  // Flat: well under a megabyte of growth while the rest of the gibibyte
  // goes through.
  size_t at = report.find("rss_growth_kb=");
  ASSERT_NE(at, std::string::npos) << report;
  EXPECT_LT(std::stol(report.substr(at + 14)), 1024) << report;
}

}  // namespace
