// A connection for fuzz targets: hands out the fuzz input at most `step`
// bytes per read, then reports the end of input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "http/conn_io.h"

namespace fuzz {

class FuzzSource : public http::ByteSource {
 public:
  FuzzSource(const uint8_t* data, size_t size, size_t step) : data_(data), size_(size), step_(step) {}

  http::IoResult ReadSome(char* buf, size_t cap) override {
    size_t n = std::min({cap, size_ - pos_, step_});
    std::memcpy(buf, data_ + pos_, n);
    pos_ += n;
    if (n == 0) return {http::IoStatus::kEnd, 0};
    return {http::IoStatus::kBytes, static_cast<int64_t>(n)};
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t step_;
  size_t pos_ = 0;
};

}  // namespace fuzz
