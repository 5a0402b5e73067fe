#include "http/runtime/poller_backend.h"

#include "http/runtime/runtime_core.h"
#include "platform/poller.h"
#include "platform/socket.h"

namespace http::runtime {
namespace {

class PollerBackend final : public QueueBackend {
 public:
  explicit PollerBackend(Core& core) : core_(core) {}

  int MakeQueue(Queue& queue) override {
    queue.poller = platform::CreatePoller();
    if (queue.poller < 0) return -queue.poller;
    if (int err = platform::WatchWakeup(queue.poller, core_.wakeup_.read_fd, kWakeTag); err != 0) return -err;
    if (int err = platform::WatchWakeup(queue.poller, queue.look_up_wakeup.read_fd, kLookUpTag); err != 0) return -err;
    return 0;
  }

  void CloseQueue(Queue& queue) override {
    if (queue.poller >= 0) platform::Close(queue.poller);
    queue.poller = -1;
  }

  RecvInbox* InboxOf(Slot&) override { return nullptr; }

  bool Watch(Slot&, uint32_t index, uint32_t generation, int fd, size_t queue) override {
    // Bytes that came before the watch began are reported at once.
    return platform::WatchInput(core_.queues_[queue].poller, fd, Tag(index, generation)) == 0;
  }

  int Wait(size_t queue, int timeout_ms, platform::Report* reports, int capacity) override {
    return platform::WaitReady(core_.queues_[queue].poller, timeout_ms, reports, capacity);
  }

  Connection::Outcome Run(Record& record, Slot&, uint32_t) override { return record.connection.Run(); }

  // A run's reply has left already: the connection wrote it to its socket
  // itself. Holding a wait's replies back to send them together before the
  // next wait, as the ring does, would keep them behind a later report's
  // file-system call that hangs, with no thread able to send them; measured
  // on two CPUs against sending at once, it bought nothing clear (5 B at
  // 16 and 256 connections, 404 at 16: within the runs' spread either way).
  bool Park(Record& record, Slot&, uint32_t index, uint32_t generation, Connection::Outcome outcome) override {
    if (outcome != Connection::Outcome::kWaitWritable || record.output_watched) return true;
    // From now on the socket is also reported when it takes output.
    // Already writable, it is reported at once: the report then finds the
    // connection running and makes its park refuse.
    if (platform::WatchOutput(core_.queues_[record.queue].poller, record.fd, Tag(index, generation)) != 0) {
      return false;
    }
    record.output_watched = true;
    return true;
  }

  Ended End(Record& record, Slot&, uint32_t, bool wait_before_close) override {
    // A socket closed at once leaves its poller by itself; one that waits
    // for its close leaves it now.
    if (wait_before_close) platform::Unwatch(core_.queues_[record.queue].poller, record.fd);
    return {};
  }

  // Watched on the new poller first, so that there is no moment when
  // neither would report it: the new watch reports at once what is there
  // already, and until the old one ends, a report may come from either,
  // which the slot word runs once at a time.
  bool MovesConnections() const override { return true; }
  bool Move(Record& record, uint32_t index, uint32_t generation, size_t to) override {
    const int poller = core_.queues_[to].poller;
    if (platform::WatchInput(poller, record.fd, Tag(index, generation)) != 0) return false;
    if (record.output_watched && platform::WatchOutput(poller, record.fd, Tag(index, generation)) != 0) {
      platform::Unwatch(poller, record.fd);
      return false;
    }
    platform::Unwatch(core_.queues_[record.queue].poller, record.fd);
    return true;
  }

  // A poller's reports go to whichever thread waits on it: a worker owns
  // nothing there.
  void WorkerStarts(Worker&) override {}
  void HandOver(Worker&) override {}
  bool OthersWaitATick() const override { return false; }

 private:
  Core& core_;
};

}  // namespace

std::unique_ptr<QueueBackend> MakePollerBackend(Core& core) { return std::make_unique<PollerBackend>(core); }

}  // namespace http::runtime
