#include "apps/vcam_producer/playout.h"

#include <algorithm>
#include <vector>

#include "apps/vcam_producer/schedule.h"

namespace vorlix::vcam {

namespace {

// The sound side of a playout: made as it falls due (the tone) or as the file gives it,
// pushed in whole buffers.
class SoundPush {
 public:
  SoundPush(Producer& producer, const AudioFormat& audio, FileSource* file, const PlayoutHost& host,
            PlayoutCounts& counts)
      : producer_(producer), audio_(audio), file_(file), host_(host), counts_(counts) {}

  // Pushes the sound up to `due` bytes from the start in whole buffers; with `last`, all
  // of what is due, its last buffer made whole with silence.
  bool Push(uint64_t due, bool last) {
    std::vector<uint8_t> pcm;
    if (!file_) {
      const uint64_t have = counts_.soundPushed + pending_.size();
      if (due > have) {
        pcm.resize((size_t)(due - have));
        DrawTone(audio_, &tone_, pcm.data(), pcm.size());
      }
    } else {
      file_->TakeAudio(&pcm);
    }
    pending_.insert(pending_.end(), pcm.begin(), pcm.end());
    const size_t buffer = (size_t)kAudioBufferSamples * audio_.channels * audio_.bitsPerSample / 8;
    size_t take = (size_t)std::min<uint64_t>(pending_.size(), due > counts_.soundPushed ? due - counts_.soundPushed : 0);
    if (!last) take -= take % buffer;
    bool ok = true;
    while (ok && take) {
      const size_t chunk = std::min<size_t>(take, kAudioBuffersPerPush * buffer);
      pcm.assign(pending_.begin(), pending_.begin() + (long)chunk);
      pending_.erase(pending_.begin(), pending_.begin() + (long)chunk);
      take -= chunk;
      if (chunk % buffer) {
        counts_.soundPadding += buffer - chunk % buffer;
        pcm.resize(chunk + buffer - chunk % buffer, 0);
      }
      ok = producer_.PushAudio(pcm.data(), pcm.size());
      if (ok) counts_.soundPushed += pcm.size();
      if (take && host_.betweenSound) host_.betweenSound();
    }
    return ok;
  }
  size_t left() const { return pending_.size(); }

 private:
  Producer& producer_;
  const AudioFormat& audio_;
  FileSource* file_;
  const PlayoutHost& host_;
  PlayoutCounts& counts_;
  std::vector<uint8_t> pending_;
  uint64_t tone_ = 0;
};

}  // namespace

PlayoutCounts Playout(Producer& producer, const VideoFormat& video, const AudioFormat& audio, FileSource* file,
                      bool sound, uint64_t maxTicks, const PlayoutHost& host) {
  PlayoutCounts counts;
  const int64_t interval = video.avgTimePerFrame;
  const size_t block = (size_t)audio.channels * audio.bitsPerSample / 8;
  std::vector<uint8_t> frame(video.FrameBytes()), next;
  int64_t shownTime = 0, nextTime = 0;
  bool haveNext = false;
  if (file) {
    if (!file->NextFrame(&frame, &shownTime)) {
      counts.noPicture = true;
      return counts;
    }
    counts.sourcePictures = 1;
    haveNext = file->NextFrame(&next, &nextTime);
    counts.sourcePictures += haveNext;
  }
  SoundPush soundPush(producer, audio, file, host, counts);
  uint64_t shown = 0;  // pushes of the current picture
  const bool paced = host.now && host.wait;
  const TickPacer pacer(paced ? host.now() : 0, interval);
  bool ok = true;
  uint64_t tick = 0;
  for (; ok && tick < maxTicks; tick++) {
    const int64_t at = TickTime(tick, interval);
    if (file) {
      while (haveNext && PictureDue(nextTime, at)) {
        if (!shown) counts.neverShown++;
        frame.swap(next);
        shownTime = nextTime;
        shown = 0;
        haveNext = file->NextFrame(&next, &nextTime);
        counts.sourcePictures += haveNext;
      }
      if (!haveNext && PastEnd(tick, interval, shownTime + file->PictureInterval())) break;
    }
    if (paced && pacer.Late(tick, host.now())) {
      counts.lateTicks++;
    } else {
      if (!file) DrawPattern(video, (uint32_t)(counts.pushed + 1), frame.data());
      ok = producer.PushVideo(frame.data(), frame.size());
      if (ok) {
        counts.pushed++;
        if (shown++) counts.repeated++;
      }
    }
    if (ok && sound) ok = soundPush.Push(SoundDue(tick, interval, audio.samplesPerSec) * block, false);
    counts.ticks = tick + 1;
    if (host.afterTick) host.afterTick();
    if (host.progress) host.progress(counts);
    if (paced) {
      host.wait(pacer.WaitAfter(tick, host.now()));
      if (host.afterTick) host.afterTick();
    }
  }
  counts.ticks = tick;
  if (file) {
    // What of the file's own gaps the ticks reached, and where it ends once it has.
    const int64_t reached = TickTime(tick, interval);
    for (const FileGap& g : file->PictureGaps())
      if (g.at < reached) counts.pictureGaps.push_back(g);
    for (const FileGap& g : file->SoundGaps())
      if (g.at < reached) counts.soundGaps.push_back(g);
    if (file->Ended()) {
      counts.picturesEnd = shownTime + file->PictureInterval();
      counts.soundEnd = file->SoundEnd();
    }
  }
  if (file && !shown) counts.neverShown++;
  if (haveNext) counts.sourcePictures--;  // read ahead, never reached: the run ended first
  // The rest of the sound: all of the file's once it has ended, else what the ticks
  // pushed reached; its last buffer made whole.
  if (ok && sound) {
    uint64_t due = (uint64_t)((unsigned __int128)tick * (uint64_t)interval * audio.samplesPerSec / 10000000u) * block;
    if (file && file->Ended()) due = UINT64_MAX;
    ok = soundPush.Push(due, true);
  }
  counts.soundLeft = soundPush.left();
  counts.refused = !ok;
  return counts;
}

}  // namespace vorlix::vcam
