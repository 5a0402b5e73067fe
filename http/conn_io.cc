/*
 * Moves one connection's bytes between a source or sink and pooled 4096-byte blocks. Incoming
 * bytes pass through ReadSource(), which applies the allowance, and then wait between start_ and
 * end_ or go straight to a large caller buffer. Outgoing bytes collect in buf_ and leave through
 * SendOrQueue(), which queues what the sink does not take; file ranges are sent by SendFile() or
 * join the same queue. Queued data precedes buffered data on the wire, so new bytes must not go
 * directly to the sink while a queue exists. Pump() drains both, and Fail() ends writing for good.
 */
#include "http/conn_io.h"

#include "http/buffer_pool.h"
#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace http {

// WriteV() writes everything or fails, so this default reports neither a partial write nor
// kNotReady.
long ByteSink::WriteSome(const struct iovec* iov, int count) {
  long total = 0;
  for (int i = 0; i < count; ++i) total += static_cast<long>(iov[i].iov_len);
  return WriteV(iov, count) ? total : -1;
}

// Sends one step of at most 32768 bytes, so callers loop: with full reads, 100000 bytes take three
// whole steps and one of 1696. `count` must be above 0, because a read of zero bytes is reported
// as the end of the file.
int64_t ByteSink::SendFileSome(int fd, int64_t* offset, int64_t count) {
  char chunk[32768];
  size_t want = static_cast<size_t>(std::min<int64_t>(count, sizeof chunk));
  long n = offset != nullptr ? platform::ReadHandleAt(fd, chunk, want, *offset)
                             : platform::ReadHandle(fd, chunk, want);
  if (n <= 0) return 0;  // the end of the file, or a read failure: the body ends here
  struct iovec iov = {chunk, static_cast<size_t>(n)};
  if (!WriteV(&iov, 1)) return -1;
  if (offset != nullptr) *offset += n;
  return n;
}

ConnReader::~ConnReader() { BufferPool::Release(buf_); }

void ConnReader::EnsureBuffer() {
  if (buf_ == nullptr) {
    buf_ = BufferPool::Acquire();
    start_ = end_ = 0;
  }
}

// A null buf_ also lets the next WaitFor() take its path that waits without a block.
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

IoResult ConnReader::ReadSource(char* dst, size_t cap) {
  if (allowance_ == 0) return {IoStatus::kEnd, 0};
  // Capping the read at the allowance keeps the count from falling below 0, where -1 means
  // kUnlimited. With 100 left and room for 4096, 100 bytes are asked for; once they have come, the
  // next call reports kEnd.
  if (allowance_ > 0) cap = static_cast<size_t>(std::min<int64_t>(allowance_, static_cast<int64_t>(cap)));
  read_this_run_ = true;
  IoResult r = source_.TryReadSome(dst, cap);
  if (r.status == IoStatus::kBytes) {
    taken_ += static_cast<uint64_t>(r.bytes);
    if (allowance_ > 0) allowance_ -= r.bytes;
  }
  return r;
}

IoResult ConnReader::Fill() {
  EnsureBuffer();
  if (end_ - start_ == kBufferSize) return {IoStatus::kFull, 0};
  // Reads append at end_, so space freed at the front is unusable until the bytes move. With
  // start_ 4000 and end_ 4096, 96 bytes move and 4000 become free. Views taken from Buffered()
  // earlier are stale afterwards.
  if (end_ == kBufferSize) {
    std::memmove(buf_, buf_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  IoResult r = ReadSource(buf_ + end_, kBufferSize - end_);
  if (r.status == IoStatus::kBytes) end_ += static_cast<size_t>(r.bytes);
  return r;
}

IoResult ConnReader::WaitFor(size_t n) {
  if (n > kBufferSize) n = kBufferSize;
  if (n == 0) return {IoStatus::kBytes, static_cast<int64_t>(BufferedSize())};
  if (buf_ == nullptr) {
    // Wait with a buffer on this thread's stack, whose pages the request
    // handling has already touched, and take a block only once bytes came.
    char first[kBufferSize];
    IoResult r = ReadSource(first, kBufferSize);
    if (r.status != IoStatus::kBytes) return r;
    EnsureBuffer();
    std::memcpy(buf_, first, static_cast<size_t>(r.bytes));
    end_ = static_cast<size_t>(r.bytes);
  }
  if (kBufferSize - start_ < n) {  // make room at the front
    std::memmove(buf_, buf_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // Fill() cannot report kFull here, since n is at most kBufferSize. On another stop, the bytes
  // gathered so far stay buffered for the next attempt.
  while (end_ - start_ < n) {
    IoResult r = Fill();
    if (r.status != IoStatus::kBytes) return r;
  }
  return {IoStatus::kBytes, static_cast<int64_t>(BufferedSize())};
}

IoResult ConnReader::Read(char* dst, size_t cap) {
  if (cap == 0) return {IoStatus::kBytes, 0};
  if (start_ == end_) {
    if (cap >= kBufferSize) return ReadSource(dst, cap);
    IoResult r = Fill();
    if (r.status != IoStatus::kBytes) return r;
  }
  size_t n = std::min(cap, end_ - start_);
  std::memcpy(dst, buf_ + start_, n);
  Consume(n);
  return {IoStatus::kBytes, static_cast<int64_t>(n)};
}

ConnWriter::~ConnWriter() {
  BufferPool::Release(buf_);
  DropQueue();
}

char* ConnWriter::RoomSlow(size_t n) {
  if (failed_) return nullptr;
  // With 4000 bytes buffered and n = 200, the 4000 are flushed and the room starts a new block. An
  // n above 4096 is refused before the flush, so the buffer stays as it was.
  if (len_ + n > kBufferSize) {
    // Pass on what is buffered to make room, when the line fits at all.
    if (n > kBufferSize || !Flush()) return nullptr;
  }
  if (buf_ == nullptr) buf_ = BufferPool::Acquire();
  return buf_ + len_;
}

char* ConnWriter::BodyRoom(size_t n) {
  if (failed_ || held_ || !QueueEmpty()) return nullptr;
  struct iovec iov = {buf_, len_};
  // The sink takes the buffered bytes in the same call, which keeps them ahead of the body.
  // room_in_sink_ then tells CommitBody() which of the two places was filled.
  if (char* room = sink_.CollectWithRoom(&iov, len_ > 0 ? 1 : 0, n)) {
    len_ = 0;
    BufferPool::Release(buf_);
    buf_ = nullptr;
    room_in_sink_ = true;
    return room;
  }
  if (len_ + n > kBufferSize) return nullptr;
  if (buf_ == nullptr) buf_ = BufferPool::Acquire();
  room_in_sink_ = false;
  return buf_ + len_;
}

void ConnWriter::CommitBody(size_t n) {
  if (room_in_sink_) {
    room_in_sink_ = false;
    sink_.CommitRoom(n);
    return;
  }
  len_ += n;
}

void ConnWriter::Fail() {
  failed_ = true;
  len_ = 0;
  BufferPool::Release(buf_);
  buf_ = nullptr;
  DropQueue();
}

ConnWriter::Queue& ConnWriter::Queued() {
  if (queue_ == nullptr) queue_ = std::make_unique<Queue>();
  return *queue_;
}

void ConnWriter::DropQueue() {
  if (queue_ == nullptr) return;
  for (size_t i = queue_->head; i < queue_->segments.size(); ++i) platform::CloseHandle(queue_->segments[i].file);
  // QueueEmpty() tests this pointer, not the segments, so direct sends resume only after the
  // reset.
  queue_.reset();
}

void ConnWriter::QueueBytes(std::string_view bytes) {
  if (bytes.empty()) return;
  // Small pieces join the last queued bytes rather than making a segment each.
  Queue& queue = Queued();
  // The head check also guards back() on a new, empty queue. The size is tested before appending,
  // so a segment of 65000 bytes still takes 5000 more, and the piece after that starts a new one.
  if (queue.head < queue.segments.size() && queue.segments.back().file < 0 &&
      queue.segments.back().bytes.size() < 65536) {
    queue.segments.back().bytes.append(bytes);
    return;
  }
  Segment segment;
  segment.bytes.assign(bytes);
  queue.segments.push_back(std::move(segment));
}

bool ConnWriter::SendOrQueue(struct iovec* iov, int count, bool file_follows) {
  int first = 0;
  if (!held_ && QueueEmpty()) {
    long n = file_follows ? sink_.WriteSomeBeforeFile(iov, count) : sink_.WriteSome(iov, count);
    if (n < 0 && n != ByteSink::kNotReady) {
      Fail();
      return false;
    }
    // Skips the vectors that went out whole and trims the one cut in the middle. For vectors of
    // 100 and 5000 bytes with 3000 written, the first is skipped, the second advances by 2900, and
    // its last 2100 bytes are queued.
    size_t done = n > 0 ? static_cast<size_t>(n) : 0;
    while (first < count && done >= iov[first].iov_len) done -= iov[first++].iov_len;
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
      iov[first].iov_len -= done;
    }
  }
  for (int i = first; i < count; ++i) {
    QueueBytes(std::string_view(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len));
  }
  return true;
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
  return SendOrQueue(iov, count);
}

bool ConnWriter::Flush() { return FlushBuffer(false); }

bool ConnWriter::FlushBuffer(bool file_follows) {
  if (failed_) return false;
  bool ok = true;
  if (len_ > 0) {
    struct iovec iov = {buf_, len_};
    // The bytes stay readable in buf_ during the call, and whatever the sink leaves is copied into
    // the queue, so the block can be released afterwards.
    len_ = 0;
    ok = SendOrQueue(&iov, 1, file_follows);
  }
  // Nothing is buffered now: the block goes back until the next reply.
  BufferPool::Release(buf_);
  buf_ = nullptr;
  return ok;
}

int64_t ConnWriter::SendFile(int fd, int64_t offset, int64_t count) {
  // The head and the first bytes of the range leave in the same packets:
  // the peer is woken once for them, not first for the head alone.
  if (!FlushBuffer(count > 0)) return -1;
  if (count <= 0) return 0;
  int64_t sent = 0;
  // If the flush above left part of the head queued, the range must queue behind it.
  if (!held_ && QueueEmpty()) {
    int64_t* at = offset >= 0 ? &offset : nullptr;
    while (sent < count && run_left_ > 0) {
      int64_t n = sink_.SendFileSome(fd, at, std::min(count - sent, run_left_));
      if (n == ByteSink::kNotReady) break;
      if (n < 0) {
        Fail();
        return -1;
      }
      if (n == 0) return sent;  // the file ended early
      sent += n;
      run_left_ -= n;
    }
    if (sent == count) return count;
  }
  // The rest waits for the socket: the range keeps the file open.
  int copy = platform::DuplicateHandle(fd);
  if (copy < 0) {
    // Without a descriptor to keep, the reply cannot be completed.
    Fail();
    return -1;
  }
  Segment segment;
  segment.file = copy;
  // The sink has already advanced a non-negative offset past what it sent. For 100000 bytes from
  // offset 0 with 65536 sent, the segment starts at 65536 with length 34464.
  segment.offset = offset;
  segment.length = count - sent;
  Queued().segments.push_back(std::move(segment));
  return count;
}

ConnWriter::Pumped ConnWriter::Pump() {
  if (failed_) return Pumped::kFailed;
  if (held_) return Pumped::kHeld;
  if (len_ > 0 && !Flush()) return Pumped::kFailed;
  while (!QueueEmpty()) {
    std::vector<Segment>& segments = queue_->segments;
    size_t& head = queue_->head;
    if (head == segments.size()) break;
    Segment& front = segments[head];
    if (front.file >= 0) {
      // The budget covers file bytes; byte segments are sent without drawing on it.
      if (run_left_ <= 0) return Pumped::kYield;
      int64_t* at = front.offset >= 0 ? &front.offset : nullptr;
      int64_t n = sink_.SendFileSome(front.file, at, std::min(front.length, run_left_));
      if (n == ByteSink::kNotReady) return Pumped::kNotReady;
      if (n < 0) {
        Fail();
        return Pumped::kFailed;
      }
      // SendFile() has already returned the full count for this range, so the shortfall can be
      // told only through cut_short_.
      if (n == 0) {
        // The file is shorter than announced: the reply ends here.
        cut_short_ = true;
        DropQueue();
        return Pumped::kDone;
      }
      front.length -= n;
      run_left_ -= n;
      if (front.length == 0) {
        platform::CloseHandle(front.file);
        front.file = -1;
        ++head;
      }
      continue;
    }
    // Consecutive byte segments leave in one vectored write.
    struct iovec iov[16];
    int count = 0;
    for (size_t i = head; i < segments.size() && count < 16 && segments[i].file < 0; ++i) {
      iov[count++] = {segments[i].bytes.data(), segments[i].bytes.size()};
    }
    long n = sink_.WriteSome(iov, count);
    if (n == ByteSink::kNotReady) return Pumped::kNotReady;
    if (n < 0) {
      Fail();
      return Pumped::kFailed;
    }
    size_t done = static_cast<size_t>(n);
    // If segments of 100, 200 and 300 bytes get 250 written, the first is dropped and the second
    // loses 150, leaving 50. Testing done > 0 first stops the loop before it indexes past the last
    // segment.
    while (done > 0 && done >= segments[head].bytes.size()) {
      // What has gone out is not kept while the rest waits for the peer.
      done -= segments[head].bytes.size();
      std::string().swap(segments[head++].bytes);
    }
    if (done > 0) segments[head].bytes.erase(0, done);
    // A write of zero bytes counts as not ready; otherwise the loop would repeat it without
    // progress.
    if (n == 0) return Pumped::kNotReady;
  }
  DropQueue();  // gives the storage back
  return Pumped::kDone;
}

std::string ConnWriter::TakeHeld() {
  std::string out;
  if (queue_ != nullptr) {
    for (size_t i = queue_->head; i < queue_->segments.size(); ++i) out.append(queue_->segments[i].bytes);
  }
  // Buffered bytes were written after the queued ones, so they are appended last.
  if (len_ > 0) out.append(buf_, len_);
  len_ = 0;
  DropQueue();
  return out;
}

void ConnWriter::PutFirst(std::string bytes) {
  if (failed_ || bytes.empty()) return;
  // The buffered bytes follow the queue: queue them first.
  if (len_ > 0) {
    QueueBytes(std::string_view(buf_, len_));
    len_ = 0;
  }
  Segment segment;
  segment.bytes = std::move(bytes);
  Queue& queue = Queued();
  // Inserting at head rather than at the vector's start keeps the bytes out of the part already
  // sent. Of two calls in a row, the later one's bytes go out first.
  queue.segments.insert(queue.segments.begin() + static_cast<std::ptrdiff_t>(queue.head), std::move(segment));
}

}  // namespace http
