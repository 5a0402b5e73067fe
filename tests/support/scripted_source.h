// A connection for reader tests that delivers a fixed script of chunks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "http/conn_io.h"

namespace support {

// What the script does once its chunks are used up.
enum class End {
  kEof,
  kFailure,
  kStall,  // the test expected no further read: fail it
};

// Delivers fixed chunks of bytes, one chunk (or as much as fits) per read.
class ScriptedSource : public http::ByteSource {
 public:
  ScriptedSource(std::vector<std::string> chunks, End end) : chunks_(std::move(chunks)), end_(end) {
    std::erase_if(chunks_, [](const std::string& c) { return c.empty(); });
  }

  http::IoResult ReadSome(char* buf, size_t cap) override {
    if (next_ < chunks_.size()) {
      const std::string& chunk = chunks_[next_];
      size_t n = std::min(cap, chunk.size() - offset_);
      std::memcpy(buf, chunk.data() + offset_, n);
      offset_ += n;
      taken_ += static_cast<int64_t>(n);
      if (offset_ == chunk.size()) {
        ++next_;
        offset_ = 0;
      }
      return {http::IoStatus::kBytes, static_cast<int64_t>(n)};
    }
    switch (end_) {
      case End::kEof: return {http::IoStatus::kEnd, 0};
      case End::kFailure: return {http::IoStatus::kFailed, 0};
      case End::kStall: break;
    }
    ADD_FAILURE() << "read past the bytes the peer has sent";
    return {http::IoStatus::kFailed, 0};
  }

  void set_end(End end) { end_ = end; }
  // Bytes handed out so far.
  int64_t taken() const { return taken_; }

 private:
  std::vector<std::string> chunks_;
  End end_;
  size_t next_ = 0;
  size_t offset_ = 0;
  int64_t taken_ = 0;
};

// The ways a peer may deliver `raw`: at once, one byte per read, and split
// in two. Inputs of up to `every_split_up_to` bytes are split at every
// offset; longer ones at every 97th offset, around every mark of the
// connection buffer's size and within the last 8 bytes.
inline std::vector<std::pair<std::string, std::vector<std::string>>> Deliveries(
    const std::string& raw, size_t every_split_up_to = SIZE_MAX) {
  constexpr size_t kMark = http::ConnReader::kBufferSize;
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  out.push_back({"whole", {raw}});
  if (raw.size() < 2) return out;
  std::vector<std::string> bytes;
  for (char c : raw) bytes.emplace_back(1, c);
  out.push_back({"byte by byte", bytes});
  for (size_t k = 1; k < raw.size(); ++k) {
    bool near_mark = k % kMark < 3 || k % kMark > kMark - 3;
    if (raw.size() > every_split_up_to && k % 97 != 0 && !near_mark && k + 8 < raw.size()) continue;
    out.push_back({"split at " + std::to_string(k), {raw.substr(0, k), raw.substr(k)}});
  }
  return out;
}

}  // namespace support
