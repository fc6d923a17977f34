// The test pattern, the tone and the file source.
#include "apps/vcam_producer/sources.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace vorlix::vcam {

namespace {

// Seven-segment digits: bits a..g.
constexpr uint8_t kSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

struct Yuv {
  uint8_t y, u, v;
};
constexpr Yuv kBars[8] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                          {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};

bool IsPlanar420(uint32_t fourCC) { return fourCC == FourCC("YV12") || fourCC == FourCC("NV12"); }

// The pattern's colour at (x, y) of a w x h picture.
Yuv PatternAt(uint32_t number, uint32_t w, uint32_t h, uint32_t x, uint32_t y) {
  // The number's 32 bits across the top 8 rows.
  if (y < 8) {
    const uint32_t bit = x * 32 / w;
    return (number >> (31 - bit)) & 1 ? Yuv{235, 128, 128} : Yuv{16, 128, 128};
  }
  // The number in large digits in the middle: 8 digits, each a 7-segment glyph.
  const uint32_t digitW = w / 12, digitH = h / 4;
  const uint32_t left = (w - digitW * 8) / 2, top = (h - digitH) / 2;
  if (digitW >= 4 && x >= left && x < left + digitW * 8 && y >= top && y < top + digitH) {
    const uint32_t d = (x - left) / digitW;
    uint32_t value = number;
    for (uint32_t i = d; i < 7; i++) value /= 10;
    const uint8_t seg = kSegments[value % 10];
    const uint32_t cx = (x - left) % digitW, cy = y - top;
    const uint32_t t = digitW / 6 + 1;  // stroke
    const uint32_t mid = digitH / 2;
    const uint32_t gl = t, gr = digitW - 2 * t;  // glyph's left and right strokes
    bool on = false;
    if (cx >= gl && cx < gr + t) {
      if (cy < t && (seg & 0x01)) on = true;                                     // a
      if (cy >= mid - t / 2 && cy < mid + t - t / 2 && (seg & 0x40)) on = true;  // g
      if (cy >= digitH - t && (seg & 0x08)) on = true;                           // d
    }
    if (cx >= gr && cx < gr + t) {
      if (cy < mid && (seg & 0x02)) on = true;   // b
      if (cy >= mid && (seg & 0x04)) on = true;  // c
    }
    if (cx >= gl && cx < gl + t) {
      if (cy < mid && (seg & 0x20)) on = true;   // f
      if (cy >= mid && (seg & 0x10)) on = true;  // e
    }
    return on ? Yuv{235, 128, 128} : Yuv{16, 128, 128};
  }
  return kBars[((x * 8 / w) + number) % 8];
}

void ToBgr(const Yuv& c, uint8_t* bgr) {
  const int y = c.y - 16, u = c.u - 128, v = c.v - 128;
  auto clamp = [](int x) { return (uint8_t)(x < 0 ? 0 : x > 255 ? 255 : x); };
  bgr[2] = clamp((298 * y + 409 * v + 128) >> 8);
  bgr[1] = clamp((298 * y - 100 * u - 208 * v + 128) >> 8);
  bgr[0] = clamp((298 * y + 516 * u + 128) >> 8);
}

}  // namespace

void DrawPattern(const VideoFormat& f, uint32_t number, uint8_t* frame) {
  const uint32_t w = f.width, h = f.height;
  if (IsPlanar420(f.fourCC)) {
    uint8_t* luma = frame;
    uint8_t* c0 = frame + (size_t)w * h;
    uint8_t* c1 = c0 + (size_t)(w / 2) * (h / 2);
    for (uint32_t y = 0; y < h; y++)
      for (uint32_t x = 0; x < w; x++) {
        const Yuv c = PatternAt(number, w, h, x, y);
        luma[(size_t)y * w + x] = c.y;
        if ((x & 1) || (y & 1)) continue;
        if (f.fourCC == FourCC("NV12")) {
          c0[(size_t)(y / 2) * w + x] = c.u;
          c0[(size_t)(y / 2) * w + x + 1] = c.v;
        } else {  // YV12: V plane first
          c0[(size_t)(y / 2) * (w / 2) + x / 2] = c.v;
          c1[(size_t)(y / 2) * (w / 2) + x / 2] = c.u;
        }
      }
  } else if (f.fourCC == FourCC("YUY2")) {
    for (uint32_t y = 0; y < h; y++)
      for (uint32_t x = 0; x + 1 < w; x += 2) {
        const Yuv a = PatternAt(number, w, h, x, y), b = PatternAt(number, w, h, x + 1, y);
        uint8_t* p = frame + ((size_t)y * w + x) * 2;
        p[0] = a.y;
        p[1] = a.u;
        p[2] = b.y;
        p[3] = a.v;
      }
  } else {
    const uint32_t bpp = f.bitCount / 8;
    for (uint32_t y = 0; y < h; y++)
      for (uint32_t x = 0; x < w; x++) {
        uint8_t* p = frame + ((size_t)(h - 1 - y) * w + x) * bpp;  // bottom-up
        ToBgr(PatternAt(number, w, h, x, y), p);
        if (bpp == 4) p[3] = 0;
      }
  }
}

int64_t DecodePatternNumber(const VideoFormat& f, const uint8_t* frame) {
  const uint32_t w = f.width, h = f.height;
  if (w < 32 || h < 8) return -1;
  uint32_t number = 0;
  for (uint32_t bit = 0; bit < 32; bit++) {
    const uint32_t x = bit * w / 32 + w / 64, y = 4;
    int luma;
    if (IsPlanar420(f.fourCC)) {
      luma = frame[(size_t)y * w + x];
    } else if (f.fourCC == FourCC("YUY2")) {
      luma = frame[((size_t)y * w + x) * 2];
    } else {
      luma = frame[((size_t)(h - 1 - y) * w + x) * (f.bitCount / 8) + 1];
    }
    if (luma > 96 && luma < 160) return -1;
    number = number << 1 | (luma >= 160 ? 1u : 0u);
  }
  return number;
}

void DrawTone(const AudioFormat& f, uint64_t* position, uint8_t* pcm, size_t bytes) {
  const size_t frameBytes = (size_t)f.channels * 2;
  for (size_t at = 0; at + frameBytes <= bytes; at += frameBytes) {
    const double t = (double)(*position)++ / f.samplesPerSec;
    const int16_t s = (int16_t)std::lround(8000.0 * std::sin(2 * M_PI * 1000.0 * t));
    for (uint32_t c = 0; c < f.channels; c++) std::memcpy(pcm + at + 2 * c, &s, 2);
  }
}

// ---- file source ---------------------------------------------------------------------------

namespace {

constexpr AVRational kHundredNs = {1, 10000000};
// A time beyond any file's length (a damaged file's, 2^60 x 100 ns is over 3,600 years):
// taken as no time, so the sums and differences of times stay far from overflowing.
constexpr int64_t kFarTime = (int64_t)1 << 60;

// The rectangle a picture of display aspect `aspect` takes in the output, centred, as
// large as fits, its corners on even pixels (the chroma of 4:2:0 and 4:2:2 pairs them).
struct Rect {
  uint32_t x, y, w, h;
};
Rect FitPicture(double aspect, uint32_t outW, uint32_t outH) {
  if (!(aspect > 0)) return {0, 0, outW, outH};
  const double outAspect = (double)outW / outH;
  uint32_t w = outW, h = outH;
  if (aspect > outAspect)
    h = (uint32_t)std::lround(outW / aspect / 2) * 2;
  else
    w = (uint32_t)std::lround(outH * aspect / 2) * 2;
  w = std::max<uint32_t>(2, std::min(w, outW));
  h = std::max<uint32_t>(2, std::min(h, outH));
  return {(outW - w) / 4 * 2, (outH - h) / 4 * 2, w, h};
}

}  // namespace

struct FileSource::State {
  struct Picture {
    std::vector<uint8_t> bytes;
    int64_t time;
  };
  AVFormatContext* format = nullptr;
  AVCodecContext* video = nullptr;
  AVCodecContext* audio = nullptr;
  int videoStream = -1, audioStream = -1;
  SwsContext* scale = nullptr;
  SwrContext* resample = nullptr;
  // The sound the resampler was made for.
  AVChannelLayout resampleLayout{};
  int resampleFormat = -1, resampleRate = 0;
  AVFrame* frame = nullptr;
  AVFrame* filtered = nullptr;
  AVPacket* packet = nullptr;
  // The deinterlacer, made at the first interlaced picture: each field becomes a picture.
  AVFilterGraph* graph = nullptr;
  AVFilterContext* graphIn = nullptr;
  AVFilterContext* graphOut = nullptr;
  int graphWidth = 0, graphHeight = 0, graphFormat = -1;  // the pictures it was made for
  bool deinterlacing = false;
  VideoFormat out;
  AudioFormat outAudio;
  std::deque<Picture> frames;
  // The memory of a picture the caller is done with, for the next one converted: a
  // picture's worth of fresh memory each time is the most of what converting costs.
  std::vector<uint8_t> spare;
  std::vector<uint8_t> pcm;
  bool ended = false;
  // Picture times: the first picture's, the last one's, and the interval one lasts.
  int64_t origin = AV_NOPTS_VALUE, lastTime = 0, interval = 0;
  uint64_t pictures = 0;
  // Pictures the decoder could not make whole: shown with what it made of them (its
  // concealment), or, where it made nothing, not at all.
  uint64_t damaged = 0;
  // The file's own gaps: the pictures' from their first, the sound's on the file's clock
  // (made relative to the first picture once asked for: the sound may come first).
  std::vector<FileGap> pictureGaps;
  std::vector<FileGap> soundGaps;
  int64_t soundEnd = AV_NOPTS_VALUE;

  ~State() {
    sws_freeContext(scale);
    swr_free(&resample);
    av_channel_layout_uninit(&resampleLayout);
    avfilter_graph_free(&graph);
    av_frame_free(&frame);
    av_frame_free(&filtered);
    av_packet_free(&packet);
    avcodec_free_context(&video);
    avcodec_free_context(&audio);
    avformat_close_input(&format);
  }

  AVPixelFormat PixelFormat() const {
    if (out.fourCC == FourCC("YV12")) return AV_PIX_FMT_YUV420P;
    if (out.fourCC == FourCC("NV12")) return AV_PIX_FMT_NV12;
    if (out.fourCC == FourCC("YUY2")) return AV_PIX_FMT_YUYV422;
    return out.bitCount == 24 ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_BGR0;
  }

  // The output picture in black, in its format.
  void Blank(std::vector<uint8_t>& f) const {
    const size_t luma = (size_t)out.width * out.height;
    if (out.fourCC == FourCC("YV12") || out.fourCC == FourCC("NV12")) {
      std::memset(f.data(), 16, luma);
      std::memset(f.data() + luma, 128, f.size() - luma);
    } else if (out.fourCC == FourCC("YUY2")) {
      for (size_t i = 0; i + 1 < f.size(); i += 2) f[i] = 16, f[i + 1] = 128;
    } else {
      std::fill(f.begin(), f.end(), 0);
    }
  }

  // The nominal time one picture of the stream lasts (half of it once fields become
  // pictures).
  int64_t NominalInterval() const {
    const AVStream* st = format->streams[videoStream];
    AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
    // Under a picture an hour, a damaged file's rate: pictures without times would run
    // their sums far in a few hundred steps.
    if (rate.num <= 0 || rate.den <= 0 || av_cmp_q(rate, AVRational{1, 3600}) < 0) rate = {25, 1};
    const int64_t t = av_rescale_q(1, av_inv_q(rate), kHundredNs);
    return deinterlacing ? t / 2 : t;
  }

  // `t`: the picture's time in `timeBase` units, AV_NOPTS_VALUE when it has none.
  void ConvertPicture(const AVFrame* in, int64_t t, AVRational timeBase) {
    // The picture's time from the file's first picture; one without a time, or with one
    // beyond any file's length, follows the last.
    int64_t time = t == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(t, timeBase, kHundredNs);
    if (time <= -kFarTime || time >= kFarTime) time = AV_NOPTS_VALUE;
    if (origin == AV_NOPTS_VALUE && time != AV_NOPTS_VALUE) origin = time;
    time = time == AV_NOPTS_VALUE ? (pictures ? lastTime + NominalInterval() : 0) : time - origin;
    if (pictures && time <= lastTime) time = lastTime + 1;  // never back, never twice at one time
    if (pictures) {
      // A picture is due when the one before it has lasted its interval; later by more than
      // half of one, the file has a gap in its pictures.
      const int64_t nominal = NominalInterval();
      if (time - lastTime > nominal + nominal / 2)
        pictureGaps.push_back({lastTime + nominal, time - lastTime - nominal});
      interval = time - lastTime;
    }

    // The display shape kept: the picture's own aspect (its sample aspect applied) fitted
    // into the output, whose pixels are square, with black bars.
    AVRational sar = in->sample_aspect_ratio;
    if (sar.num <= 0 || sar.den <= 0) sar = {1, 1};
    const double aspect = (double)in->width * sar.num / ((double)in->height * sar.den);
    const Rect r = FitPicture(aspect, out.width, out.height);
    scale = sws_getCachedContext(scale, in->width, in->height, (AVPixelFormat)in->format, (int)r.w, (int)r.h,
                                 PixelFormat(), SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!scale) return;
    std::vector<uint8_t> f = std::move(spare);
    spare.clear();
    f.resize(out.FrameBytes());
    Blank(f);
    uint8_t* planes[4] = {};
    int steps[4] = {};
    const uint32_t w = out.width, h = out.height;
    if (out.fourCC == FourCC("YV12")) {
      // The picture's U plane goes after the V plane.
      uint8_t* v = f.data() + (size_t)w * h;
      uint8_t* u = v + (size_t)(w / 2) * (h / 2);
      planes[0] = f.data() + (size_t)r.y * w + r.x;
      planes[2] = v + (size_t)(r.y / 2) * (w / 2) + r.x / 2;
      planes[1] = u + (size_t)(r.y / 2) * (w / 2) + r.x / 2;
      steps[0] = (int)w;
      steps[1] = steps[2] = (int)w / 2;
    } else if (out.fourCC == FourCC("NV12")) {
      planes[0] = f.data() + (size_t)r.y * w + r.x;
      planes[1] = f.data() + (size_t)w * h + (size_t)(r.y / 2) * w + r.x;
      steps[0] = steps[1] = (int)w;
    } else if (out.fourCC == FourCC("YUY2")) {
      planes[0] = f.data() + ((size_t)r.y * w + r.x) * 2;
      steps[0] = (int)w * 2;
    } else {
      // Bottom-up rows.
      const int bpp = (int)out.bitCount / 8;
      planes[0] = f.data() + ((size_t)(h - 1 - r.y) * w + r.x) * bpp;
      steps[0] = -(int)w * bpp;
    }
    sws_scale(scale, in->data, in->linesize, 0, in->height, planes, steps);
    frames.push_back({std::move(f), time});
    lastTime = time;
    pictures++;
  }

  // The deinterlacer for pictures like `in`: each field shown as a picture of its own.
  bool MakeDeinterlacer(const AVFrame* in, AVRational timeBase) {
    graph = avfilter_graph_alloc();
    if (!graph) return false;
    // One picture at a time on the producer's own thread: the pin's rate needs no more, and
    // the machine is shared.
    graph->nb_threads = 1;
    AVRational sar = in->sample_aspect_ratio;
    if (sar.num <= 0 || sar.den <= 0) sar = {1, 1};
    char args[256];
    std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", in->width,
                  in->height, in->format, timeBase.num, timeBase.den, sar.num, sar.den);
    AVFilterContext* deinterlace = nullptr;
    if (avfilter_graph_create_filter(&graphIn, avfilter_get_by_name("buffer"), "in", args, nullptr, graph) < 0 ||
        avfilter_graph_create_filter(&deinterlace, avfilter_get_by_name("bwdif"), "deinterlace",
                                     "mode=send_field:parity=auto:deint=interlaced", nullptr, graph) < 0 ||
        avfilter_graph_create_filter(&graphOut, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph) <
            0 ||
        avfilter_link(graphIn, 0, deinterlace, 0) < 0 || avfilter_link(deinterlace, 0, graphOut, 0) < 0 ||
        avfilter_graph_config(graph, nullptr) < 0) {
      avfilter_graph_free(&graph);
      graphIn = graphOut = nullptr;
      return false;
    }
    graphWidth = in->width;
    graphHeight = in->height;
    graphFormat = in->format;
    deinterlacing = true;
    return true;
  }

  void DrainDeinterlacer() {
    const AVRational tb = av_buffersink_get_time_base(graphOut);
    while (av_buffersink_get_frame(graphOut, filtered) >= 0) {
      ConvertPicture(filtered, filtered->pts, tb);
      av_frame_unref(filtered);
    }
  }

  void TakePicture(AVFrame* in) {
    const AVRational tb = format->streams[videoStream]->time_base;
    // The pixel shape the container gives wins over the codec's (not every codec can say
    // every shape).
    in->sample_aspect_ratio = av_guess_sample_aspect_ratio(format, format->streams[videoStream], in);
    const AVCodecParameters* par = format->streams[videoStream]->codecpar;
    const bool interlaced =
        in->interlaced_frame || (par->field_order != AV_FIELD_UNKNOWN && par->field_order != AV_FIELD_PROGRESSIVE);
    // The deinterlacer's filters take every picture to be of the shape it was made for: a
    // file whose pictures change shape starts afresh, once the old one has given what it
    // holds.
    if (graph && (in->width != graphWidth || in->height != graphHeight || in->format != graphFormat)) {
      if (av_buffersrc_add_frame(graphIn, nullptr) >= 0) DrainDeinterlacer();
      avfilter_graph_free(&graph);
      graphIn = graphOut = nullptr;
      deinterlacing = false;
    }
    if (!graph && interlaced && !MakeDeinterlacer(in, tb)) {
      ConvertPicture(in, in->best_effort_timestamp, tb);  // shown woven rather than not at all
      return;
    }
    if (!graph) {
      ConvertPicture(in, in->best_effort_timestamp, tb);
      return;
    }
    in->pts = in->best_effort_timestamp;
    if (av_buffersrc_add_frame(graphIn, in) >= 0) DrainDeinterlacer();
  }

  // Where the sound's part `in` lies on the file's clock: a part that begins more than
  // half its own length after the part before it ends leaves a gap in the file's sound.
  void TimeSound(const AVFrame* in) {
    if (in->sample_rate <= 0) return;
    const int64_t length = av_rescale(in->nb_samples, 10000000, in->sample_rate);
    int64_t t = in->pts != AV_NOPTS_VALUE ? in->pts : in->best_effort_timestamp;
    if (t != AV_NOPTS_VALUE) t = av_rescale_q(t, format->streams[audioStream]->time_base, kHundredNs);
    // A part without a time, or with one beyond any file's length, follows the one before it.
    const int64_t start = t != AV_NOPTS_VALUE && t > -kFarTime && t < kFarTime ? t
                          : soundEnd != AV_NOPTS_VALUE                         ? soundEnd
                                                                               : 0;
    if (soundEnd != AV_NOPTS_VALUE && start - soundEnd > length / 2) soundGaps.push_back({soundEnd, start - soundEnd});
    soundEnd = soundEnd == AV_NOPTS_VALUE ? start + length : std::max(soundEnd, start + length);
  }

  void ConvertSound(const AVFrame* in) {
    TimeSound(in);
    // The resampler takes every part to be of the channels, format and rate it was made
    // for: sound that changes them gets a new one, once the old one has given what it holds.
    if (resample && (in->format != resampleFormat || in->sample_rate != resampleRate ||
                     av_channel_layout_compare(&in->ch_layout, &resampleLayout) != 0)) {
      FlushSound();
      swr_free(&resample);
    }
    if (!resample) {
      AVChannelLayout outLayout;
      av_channel_layout_default(&outLayout, (int)outAudio.channels);
      if (swr_alloc_set_opts2(&resample, &outLayout, AV_SAMPLE_FMT_S16, (int)outAudio.samplesPerSec,
                              const_cast<AVChannelLayout*>(&in->ch_layout), (AVSampleFormat)in->format, in->sample_rate,
                              0, nullptr) < 0 ||
          swr_init(resample) < 0 || av_channel_layout_copy(&resampleLayout, &in->ch_layout) < 0) {
        swr_free(&resample);
        return;
      }
      resampleFormat = in->format;
      resampleRate = in->sample_rate;
    }
    const int room = swr_get_out_samples(resample, in->nb_samples);
    if (room <= 0) return;
    const size_t frameBytes = (size_t)outAudio.channels * 2;
    const size_t at = pcm.size();
    pcm.resize(at + (size_t)room * frameBytes);
    uint8_t* outPlanes[1] = {pcm.data() + at};
    const int got = swr_convert(resample, outPlanes, room, (const uint8_t**)in->extended_data, in->nb_samples);
    pcm.resize(at + (size_t)(got > 0 ? got : 0) * frameBytes);
  }

  // What the resampler still holds once the file's sound has ended.
  void FlushSound() {
    if (!resample) return;
    const size_t frameBytes = (size_t)outAudio.channels * 2;
    for (;;) {
      const size_t at = pcm.size();
      pcm.resize(at + 4096 * frameBytes);
      uint8_t* outPlanes[1] = {pcm.data() + at};
      const int got = swr_convert(resample, outPlanes, 4096, nullptr, 0);
      pcm.resize(at + (size_t)(got > 0 ? got : 0) * frameBytes);
      if (got <= 0) break;
    }
  }

  void Drain(AVCodecContext* c, bool isVideo) {
    int r;
    while ((r = avcodec_receive_frame(c, frame)) == 0) {
      if (isVideo) {
        if (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT)) damaged++;
        TakePicture(frame);
      } else {
        ConvertSound(frame);
      }
      av_frame_unref(frame);
    }
    if (isVideo && r != AVERROR(EAGAIN) && r != AVERROR_EOF) damaged++;
  }

  // A video packet the decoder refuses is a picture it cannot make.
  void SendVideo(const AVPacket* p) {
    const int r = avcodec_send_packet(video, p);
    if (r == 0)
      Drain(video, true);
    else if (r != AVERROR(EAGAIN) && r != AVERROR_EOF)
      damaged++;
  }

  // Reads packets until a picture is ready or the file ends.
  void Pump() {
    while (frames.empty() && !ended) {
      if (av_read_frame(format, packet) < 0) {
        ended = true;
        if (video) {
          avcodec_send_packet(video, nullptr);
          Drain(video, true);
          if (graph && av_buffersrc_add_frame(graphIn, nullptr) >= 0) DrainDeinterlacer();
        }
        if (audio) {
          avcodec_send_packet(audio, nullptr);
          Drain(audio, false);
          FlushSound();
        }
        break;
      }
      if (packet->stream_index == videoStream) SendVideo(packet);
      if (audio && packet->stream_index == audioStream && avcodec_send_packet(audio, packet) == 0) Drain(audio, false);
      av_packet_unref(packet);
    }
  }
};

namespace {

AVCodecContext* OpenDecoder(AVFormatContext* format, int stream) {
  const AVCodec* codec = avcodec_find_decoder(format->streams[stream]->codecpar->codec_id);
  if (!codec) return nullptr;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (!c || avcodec_parameters_to_context(c, format->streams[stream]->codecpar) < 0 ||
      avcodec_open2(c, codec, nullptr) < 0) {
    avcodec_free_context(&c);
    return nullptr;
  }
  return c;
}

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace

FileSource::FileSource() = default;
FileSource::~FileSource() = default;

bool FileSource::Open(const std::string& path, const VideoFormat& video, const AudioFormat& audio, std::string* error) {
  s_ = std::make_unique<State>();
  s_->out = video;
  s_->outAudio = audio;
  // The libraries say nothing on standard error: a file that does not open is said once,
  // in *error, and a damaged one's pictures are counted (DamagedPictures) rather than
  // told a line a fault, which came to well over a hundred lines for one damaged file.
  av_log_set_level(AV_LOG_QUIET);
  int r = avformat_open_input(&s_->format, path.c_str(), nullptr, nullptr);
  if (r < 0 || avformat_find_stream_info(s_->format, nullptr) < 0) {
    if (error) *error = path + ": " + (r < 0 ? AvError(r) : "no stream information");
    s_.reset();
    return false;
  }
  s_->videoStream = av_find_best_stream(s_->format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (s_->videoStream < 0 || !(s_->video = OpenDecoder(s_->format, s_->videoStream))) {
    if (error) *error = path + ": no video stream that can be decoded";
    s_.reset();
    return false;
  }
  s_->audioStream = av_find_best_stream(s_->format, AVMEDIA_TYPE_AUDIO, -1, s_->videoStream, nullptr, 0);
  if (s_->audioStream >= 0) s_->audio = OpenDecoder(s_->format, s_->audioStream);
  s_->frame = av_frame_alloc();
  s_->filtered = av_frame_alloc();
  s_->packet = av_packet_alloc();
  return s_->frame && s_->filtered && s_->packet;
}

bool FileSource::HasAudio() const { return s_ && s_->audio; }

bool FileSource::NextFrame(std::vector<uint8_t>* frame, int64_t* time) {
  if (!s_) return false;
  if (frame->size() == s_->out.FrameBytes()) s_->spare = std::move(*frame);
  s_->Pump();
  if (s_->frames.empty()) return false;
  *frame = std::move(s_->frames.front().bytes);
  if (time) *time = s_->frames.front().time;
  s_->frames.pop_front();
  return true;
}

int64_t FileSource::PictureInterval() const {
  if (!s_) return 0;
  return s_->interval > 0 ? s_->interval : s_->NominalInterval();
}

uint64_t FileSource::DamagedPictures() const { return s_ ? s_->damaged : 0; }

bool FileSource::Deinterlacing() const { return s_ && s_->deinterlacing; }

bool FileSource::Ended() const { return !s_ || (s_->ended && s_->frames.empty()); }

const std::vector<FileGap>& FileSource::PictureGaps() const {
  static const std::vector<FileGap> kNone;
  return s_ ? s_->pictureGaps : kNone;
}

std::vector<FileGap> FileSource::SoundGaps() const {
  std::vector<FileGap> gaps;
  if (!s_) return gaps;
  const int64_t origin = s_->origin == AV_NOPTS_VALUE ? 0 : s_->origin;
  for (const FileGap& g : s_->soundGaps) gaps.push_back({g.at - origin, g.length});
  return gaps;
}

int64_t FileSource::SoundEnd() const {
  if (!s_ || s_->soundEnd == AV_NOPTS_VALUE) return -1;
  return s_->soundEnd - (s_->origin == AV_NOPTS_VALUE ? 0 : s_->origin);
}

void FileSource::TakeAudio(std::vector<uint8_t>* pcm) {
  pcm->clear();
  if (s_) pcm->swap(s_->pcm);
}

}  // namespace vorlix::vcam
