// An H.264 pin's pictures read as the run goes: the streaming thread hands each buffer it
// collects, with a copy of the access unit it wrote, to a thread of the normal class
// (below the pins' workers and the streaming thread, so the reading never takes a
// processor from the run it measures) that decodes it and feeds the pin's account once,
// in the pin's order, as soon as its group of pictures is decided (ContentReader). What
// is held is what the thread has not read yet and the current group; the end of a run
// waits for those alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "apps/capture/decoded_content.h"

namespace vorlix::capture {

class ContentFollower {
 public:
  // The bytes waiting to be read may come to no more than `maxWaiting`: past that the
  // streaming thread lets a unit's bytes go (its picture, and those after it until the
  // next IDR picture, are not decoded) rather than hold memory without end or wait for
  // the reader.
  static constexpr uint64_t kMaxWaiting = 64ull << 20;
  // `out` is called on the reading thread, in the order the buffers were taken.
  ContentFollower(uint32_t gop, ContentReader::Out out, uint64_t maxWaiting = kMaxWaiting);
  ~ContentFollower();
  ContentFollower(const ContentFollower&) = delete;
  ContentFollower& operator=(const ContentFollower&) = delete;
  // The decoder opened.
  bool ok() const { return ok_; }

  // The streaming thread: one buffer, and its written bytes (`b.written` of them at
  // `unit`). It never waits for the reading thread: when the queue is busy the buffer
  // waits in the streaming thread's own list until the next call.
  void Take(const BufferSeen& b, const uint8_t* unit);
  // Waits until every buffer taken has been read and handed on (the last group too);
  // `progress` is called about every quarter second meanwhile with the buffers handed on
  // and taken.
  void Finish(const std::function<void(uint64_t done, uint64_t taken)>& progress = {});
  // Waits until every buffer taken has been read; the current group stays held.
  void WaitUntilRead(const std::function<void(uint64_t done, uint64_t taken)>& progress = {});

  uint64_t taken() const { return taken_; }
  // Buffers the reader holds for their group to be decided (read once every buffer taken
  // was read).
  size_t held() const { return reader_.held(); }
  // The most bytes that ever waited to be read, and the units whose bytes were let go.
  uint64_t peakWaiting() const { return peakWaiting_; }
  uint64_t letGo() const { return letGo_; }

 private:
  struct Item {
    BufferSeen b;
    std::vector<uint8_t> unit;
    bool kept = false;  // the bytes are here
  };
  void Publish(bool wait);
  void Loop();

  ContentReader reader_;
  bool ok_ = false;
  const uint64_t maxWaiting_;
  // The streaming thread's own: what the queue could not take yet.
  std::vector<Item> outbox_;
  uint64_t taken_ = 0, letGo_ = 0, peakWaiting_ = 0;
  // Bytes taken and not yet read (in the list and the queue): the streaming thread adds,
  // the reading thread takes off.
  std::atomic<uint64_t> waiting_{0};
  std::mutex lock_;
  std::condition_variable wake_, idle_;
  std::deque<Item> queue_;  // under lock_, as the rest below
  uint64_t handedOn_ = 0;
  bool reading_ = false, ending_ = false;
  std::thread thread_;
};

}  // namespace vorlix::capture
