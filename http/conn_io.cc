#include "http/conn_io.h"

#include "http/buffer_pool.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace http {

int64_t ByteSink::SendFile(int fd, int64_t count) {
  char chunk[32768];
  int64_t sent = 0;
  while (sent < count) {
    size_t want = static_cast<size_t>(std::min<int64_t>(count - sent, sizeof chunk));
    ssize_t n = ::read(fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    struct iovec iov = {chunk, static_cast<size_t>(n)};
    if (!WriteV(&iov, 1)) return -1;
    sent += n;
  }
  return sent;
}

ConnReader::~ConnReader() { BufferPool::Release(buf_); }

void ConnReader::EnsureBuffer() {
  if (buf_ == nullptr) {
    buf_ = BufferPool::Acquire();
    start_ = end_ = 0;
  }
}

void ConnReader::ReleaseIfEmpty() {
  if (buf_ != nullptr && start_ == end_) {
    BufferPool::Release(buf_);
    buf_ = nullptr;
    start_ = end_ = 0;
  }
}

void ConnReader::Consume(size_t n) {
  start_ += std::min(n, end_ - start_);
  if (start_ == end_) start_ = end_ = 0;
}

long ConnReader::ReadSource(char* dst, size_t cap) {
  if (allowance_ == 0) return 0;
  if (allowance_ > 0) cap = static_cast<size_t>(std::min<int64_t>(allowance_, static_cast<int64_t>(cap)));
  long n = parking_ ? source_.TryReadSome(dst, cap) : source_.ReadSome(dst, cap);
  if (n > 0 && allowance_ > 0) allowance_ -= n;
  return n;
}

long ConnReader::Fill() {
  EnsureBuffer();
  if (end_ - start_ == kBufferSize) return -2;
  if (end_ == kBufferSize) {
    std::memmove(buf_, buf_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  long n = ReadSource(buf_ + end_, kBufferSize - end_);
  if (n > 0) end_ += static_cast<size_t>(n);
  return n;
}

int ConnReader::WaitFor(size_t n) {
  if (n > kBufferSize) n = kBufferSize;
  if (n == 0) return 1;
  if (buf_ == nullptr) {
    // Wait with a buffer on this thread's stack, whose pages the request
    // handling has already touched, and take a block only once bytes came.
    char first[kBufferSize];
    long r = ReadSource(first, kBufferSize);
    if (r <= 0) return static_cast<int>(r);
    EnsureBuffer();
    std::memcpy(buf_, first, static_cast<size_t>(r));
    end_ = static_cast<size_t>(r);
  }
  if (kBufferSize - start_ < n) {  // make room at the front
    std::memmove(buf_, buf_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  while (end_ - start_ < n) {
    long r = Fill();
    if (r <= 0) return static_cast<int>(r);
  }
  return 1;
}

long ConnReader::Read(char* dst, size_t cap) {
  if (cap == 0) return 0;
  if (start_ == end_) {
    if (cap >= kBufferSize) return ReadSource(dst, cap);
    long r = Fill();
    if (r <= 0) return r;
  }
  size_t n = std::min(cap, end_ - start_);
  std::memcpy(dst, buf_ + start_, n);
  Consume(n);
  return static_cast<long>(n);
}

ConnWriter::~ConnWriter() { BufferPool::Release(buf_); }

char* ConnWriter::Room(size_t n) {
  if (failed_) return nullptr;
  if (len_ + n > kBufferSize) {
    // Send what is buffered to make room, when the line fits at all.
    if (n > kBufferSize || !Flush()) return nullptr;
  }
  if (buf_ == nullptr) buf_ = BufferPool::Acquire();
  return buf_ + len_;
}

bool ConnWriter::WriteSlow(std::string_view bytes) {
  if (failed_) return false;
  if (len_ + bytes.size() <= kBufferSize) {
    if (bytes.empty()) return true;
    if (buf_ == nullptr) buf_ = BufferPool::Acquire();
    std::memcpy(buf_ + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
    return true;
  }
  struct iovec iov[2];
  int count = 0;
  if (len_ > 0) iov[count++] = {buf_, len_};
  iov[count++] = {const_cast<char*>(bytes.data()), bytes.size()};
  len_ = 0;
  if (!sink_.WriteV(iov, count)) failed_ = true;
  return !failed_;
}

bool ConnWriter::Flush() {
  if (failed_) return false;
  if (len_ > 0) {
    struct iovec iov = {buf_, len_};
    len_ = 0;
    if (!sink_.WriteV(&iov, 1)) failed_ = true;
  }
  // Nothing is buffered now: the block goes back until the next reply.
  BufferPool::Release(buf_);
  buf_ = nullptr;
  return !failed_;
}

int64_t ConnWriter::SendFile(int fd, int64_t count) {
  if (!Flush()) return -1;
  int64_t n = sink_.SendFile(fd, count);
  if (n < 0) failed_ = true;
  return n;
}

}  // namespace http
