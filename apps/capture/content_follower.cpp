#include "apps/capture/content_follower.h"

#include <chrono>
#include <utility>

#include "platform/kernel/machine.h"

namespace vorlix::capture {

ContentFollower::ContentFollower(uint32_t gop, ContentReader::Out out, uint64_t maxWaiting)
    : reader_(gop, std::move(out)), maxWaiting_(maxWaiting) {
  ok_ = reader_.ok();
  thread_ = std::thread([this] { Loop(); });
}

ContentFollower::~ContentFollower() {
  Finish();
  {
    std::lock_guard<std::mutex> g(lock_);
    ending_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void ContentFollower::Take(const BufferSeen& b, const uint8_t* unit) {
  Item item{b, {}, false};
  if (b.ok && b.written && unit) {
    if (waiting_.load(std::memory_order_relaxed) + b.written <= maxWaiting_) {
      item.unit.assign(unit, unit + b.written);
      item.kept = true;
      const uint64_t now = waiting_.fetch_add(b.written, std::memory_order_relaxed) + b.written;
      if (now > peakWaiting_) peakWaiting_ = now;
    } else {
      letGo_++;
    }
  }
  taken_++;
  outbox_.push_back(std::move(item));
  Publish(false);
}

// Moves the streaming thread's list onto the queue. Without `wait` only when the lock is
// free: the reading thread, in a lower class, may be off its processor holding it.
void ContentFollower::Publish(bool wait) {
  if (outbox_.empty()) return;
  std::unique_lock<std::mutex> g(lock_, std::defer_lock);
  if (wait)
    g.lock();
  else if (!g.try_lock())
    return;
  for (Item& i : outbox_) queue_.push_back(std::move(i));
  outbox_.clear();
  g.unlock();
  wake_.notify_one();
}

void ContentFollower::WaitUntilRead(const std::function<void(uint64_t, uint64_t)>& progress) {
  Publish(true);
  std::unique_lock<std::mutex> g(lock_);
  while (!queue_.empty() || reading_) {
    if (idle_.wait_for(g, std::chrono::milliseconds(250)) == std::cv_status::timeout && progress) {
      const uint64_t done = handedOn_;
      g.unlock();
      progress(done, taken_);
      g.lock();
    }
  }
}

void ContentFollower::Finish(const std::function<void(uint64_t, uint64_t)>& progress) {
  WaitUntilRead(progress);
  // The last group: no IDR picture closes it now.
  std::unique_lock<std::mutex> g(lock_);
  reading_ = true;
  g.unlock();
  reader_.Finish();
  g.lock();
  reading_ = false;
}

void ContentFollower::Loop() {
  // Below the pins' workers and the streaming thread, whatever class the thread that
  // made this one had.
  platform::kernel::SetHostUrgency(platform::kernel::HostUrgency::Normal);
  std::unique_lock<std::mutex> g(lock_);
  for (;;) {
    wake_.wait(g, [this] { return ending_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    reading_ = true;
    g.unlock();
    reader_.Take(item.b, item.kept ? item.unit.data() : nullptr);
    if (item.kept) waiting_.fetch_sub(item.b.written, std::memory_order_relaxed);
    g.lock();
    reading_ = false;
    handedOn_++;
    if (queue_.empty()) idle_.notify_all();
  }
}

}  // namespace vorlix::capture
