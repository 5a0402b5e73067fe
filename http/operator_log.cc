/*
 * Builds each time-stamped line in memory, then writes it to standard error under a lock shared by
 * all callers.
 */
#include "http/operator_log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/signals.h"

namespace http {

void OperatorLog::LoadTimeZone() { tzset(); }

void OperatorLog::Write(std::string_view message) {
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  // tm_year counts from 1900, tm_mon from 0: 124 and 0 print as 2024/01.
  int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(prefix, static_cast<size_t>(n));
  line.append(message);
  // The prefix keeps `line` non-empty, so back() is valid even for an empty message.
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> lock(mu);
  size_t done = 0;
  // write() may take only part of the line; `done` marks where to resume.
  while (done < line.size()) {
    ssize_t w = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      // A standard error whose reader has gone ends the process.
      if (errno == EPIPE) platform::RaisePipeSignal();
      // The unwritten rest is dropped; the caller is not told.
      return;
    }
    done += static_cast<size_t>(w);
  }
}

}  // namespace http
