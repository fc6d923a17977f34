// The whole live path, from the simulated board to the application's buffers: encoder
// boards on 1080p30 inputs, each streaming its channel's 1920 x 1080 YV12 preview, its
// H.264 main (1920 x 1080) and sub (960 x 540) streams and its audio, through the
// interrupt routine, the deferred procedure call, the transfer path, the pins' workers and
// KS, into buffers an application thread queues again as they come back.
//
// The board's work (test pattern, tiling, the H.264 engine, the DMA engine's copies) is the
// simulator's cost, not the driver's: the time is taken per thread, the boards' threads
// apart from the machine's (interrupt, deferred procedure calls, timers, the driver's
// system threads), and the DMA copies the board makes on the machine's threads taken off
// them. An interrupt a board raises is taken on the board's own thread, with the DPCs it
// queues, as on the processor it arrives on: the platform times that on the thread's own
// clock and it counts as the machine's, not the board's. What is left is the driver's
// share, with the simulated bus it reads and writes.
//
// Counters (per run of `seconds` of streaming once every pin runs):
//   driver_us_per_frame   driver processor time per delivered video frame (preview or H.264)
//   driver_us_per_buffer  the same per delivered buffer of any pin (audio included)
//   realtime_x            how many times the channels' real time one core sustains for
//                         the driver: channel-seconds delivered per driver second / channels
//   channels_per_core     the same in channels of 1080p30 preview + H.264 main and sub +
//                         audio
//   board_cpu_share       the boards' threads' processor time per wall second (cores)
//   client_us_per_buffer  the application threads' time (KS submit and collect) per buffer
//   interrupt_thread_ms   part of driver_ms: the interrupt delivery thread (the interrupt
//                         routine and the simulated level line's re-delivery)
//   on_board_threads_ms   part of driver_ms: interrupts and their DPCs on the boards' threads
//   vcsw_per_buffer       voluntary context switches of the whole process (getrusage,
//                         RUSAGE_SELF: machine, boards, application threads) per delivered
//                         buffer of any pin
//   ivcsw_per_buffer      the same for involuntary context switches
//   machine_vcsw_per_buffer  voluntary context switches of the machine's threads alone (their
//                         /proc counters) per delivered buffer
//   driver_code_share     of the driver path's processor time (the machine's threads, and
//                         the boards' threads while they take an interrupt and run its
//                         DPCs), the share spent in the driver's own code (see below)
//   platform_code_share   ... in the platform's layers and the simulated board (its shared
//                         libraries)
//   host_code_share       ... in the C and C++ run-time libraries and the host kernel
//                         (locking, futex waits and wake-ups, context switches)
//   driver_path_samples   the samples those shares come from
//   on_board_threads_sample_share  of those samples, the boards' threads' (interrupts and
//                         their DPCs)
//   driver_code_share_machine_threads, driver_code_share_board_threads  the driver's share
//                         of each kind of thread's samples
//   slowest_pin_share     the least delivered / asked of any pin: pictures against 30 a
//                         second, sound bytes against 96,000 a second (1.0: kept its rate)
//   preview_fps, main_fps, sub_fps, audio_bytes_per_s  delivered per channel
//   board_dropped         pictures and packets the boards dropped in the run because the
//                         host had not taken the earlier ones of their source in time
//
// How the code shares are measured: every thread but the application's has a profiling
// timer of its own on its own processor clock (see StartSampling: one signal per millisecond of
// that thread's processor time), and the signal samples the program counter where the
// thread was. A machine thread's
// samples all count; a board thread's count while it takes an interrupt and runs the DPCs
// that queues (the platform says when), not while it simulates the board. They are sorted
// by the mapping the counter falls in: the program itself holds the driver and its image
// library (statically linked; the benchmark's own code runs only on the application
// threads, which are left out), the platform and board are shared libraries of their own,
// and everything else is the host's. Time a thread spends in the kernel is sampled on its
// way back to user space, so it counts at the system call, with the host. The DMA copies
// the board makes on the machine's threads count with the board's library.
// busy = 1 is the oversubscribed mode: the whole process is pinned to two processors
// (sched_setaffinity) and a separate process runs three busy loops pinned to each of them,
// so the machine's threads compete for the processors as on a loaded host.
//
// A frame a client queues at an empty leading edge is processed on the client's own thread
// (KS's synchronous processing), so that Process call counts in client_us_per_buffer, not
// in the driver's time.
//
// A page fault is sampled at the instruction that touched the page: the kernel's work for
// it counts where the touch was (the driver's copies into a client's buffer count as the
// driver's).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/core/board_kinds.h"
#include "driver/core/device.h"
#include "driver/core/driver_entry.h"
#include "driver/streaming/audio_pin.h"
#include "driver/streaming/templates.h"
#include "platform/board/board.h"
#include "platform/board/encoder_core.h"
#include "platform/kernel/machine.h"
#include "platform/kernel/registry_host.h"
#include "platform/ks/client.h"
#include "platform/ks/harness.h"
#include "platform/pci/host.h"

namespace board = platform::board;
namespace machine = platform::kernel;
namespace pci = platform::pci;
namespace ks = platform::ks;
namespace fs = std::filesystem;

namespace {

constexpr ULONG kYV12 = MakeFourCC("YV12");
constexpr ULONG kH264 = MakeFourCC("H264");
constexpr ULONG kX264 = MakeFourCC("X264");

pid_t ThisThread() { return (pid_t)syscall(SYS_gettid); }

// Processor time of every thread of the process (ns), its name and its voluntary and
// involuntary context switches.
struct ThreadTime {
  std::string name;
  uint64_t ns = 0;
  uint64_t voluntary = 0;
  uint64_t involuntary = 0;
};
std::map<pid_t, ThreadTime> ThreadTimes() {
  std::map<pid_t, ThreadTime> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/task", ec)) {
    pid_t tid = (pid_t)std::stol(e.path().filename().string());
    ThreadTime t;
    std::ifstream(e.path() / "comm") >> t.name;
    std::ifstream(e.path() / "schedstat") >> t.ns;
    std::ifstream status(e.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        t.voluntary = std::stoull(line.substr(24));
      else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        t.involuntary = std::stoull(line.substr(27));
    out[tid] = t;
  }
  return out;
}

// ---- The profiling timers' samples ------------------------------------------------------
// Each sampled thread has a timer of its own on its own processor clock, which signals
// that thread: a sample is a look at where the thread was after a period of its own
// processor time, whatever the other threads do. (One timer for the whole process lands
// most of its signals on whichever thread the kernel picks, often one that was asleep.)
// The timer is the host's task clock of the thread (perf_event_open, whose overflow
// signals the thread; exact to the period); where the host does not allow that, a POSIX
// timer on the thread's processor clock, which the host looks at only at its scheduler
// tick, so that a thread's samples then come a tick of its running apart at the finest.
struct Sample {
  pid_t tid;
  uintptr_t pc;
  bool machineWork;  // on a board's thread: inside an interrupt or its DPCs
};
constexpr size_t kMaxSamples = size_t(1) << 20;
Sample g_samples[kMaxSamples];
std::atomic<size_t> g_sampleCount{0};
std::atomic<bool> g_sampling{false};
// Processor time between two samples of one thread.
constexpr long kSamplePeriodNs = 1000000;

void OnProfile(int, siginfo_t*, void* context) {
  if (!g_sampling.load(std::memory_order_relaxed)) return;
  const int saved = errno;
  const size_t i = g_sampleCount.fetch_add(1, std::memory_order_relaxed);
  if (i < kMaxSamples) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    g_samples[i] = Sample{(pid_t)syscall(SYS_gettid), (uintptr_t)uc->uc_mcontext.gregs[REG_RIP],
                          pci::MachineWorkOnThisThread()};
  }
  errno = saved;
}

std::vector<int> g_clockEvents;
std::vector<timer_t> g_timers;

// The thread's task clock, signalling it with SIGPROF every period; -1 if not allowed.
int OpenTaskClock(pid_t tid) {
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_SOFTWARE;
  attr.config = PERF_COUNT_SW_TASK_CLOCK;
  attr.sample_period = kSamplePeriodNs;
  attr.wakeup_events = 1;
  attr.disabled = 1;
  int fd = (int)syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC);
  if (fd < 0) {
    attr.exclude_kernel = 1;  // what an unprivileged user may count
    attr.exclude_hv = 1;
    fd = (int)syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC);
  }
  if (fd < 0) return -1;
  f_owner_ex owner{F_OWNER_TID, tid};
  if (fcntl(fd, F_SETFL, O_ASYNC) != 0 || fcntl(fd, F_SETSIG, SIGPROF) != 0 || fcntl(fd, F_SETOWN_EX, &owner) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Samples every thread of the process but those in `leftOut`.
void StartSampling(const std::set<pid_t>& leftOut) {
  static const bool installed = [] {
    struct sigaction sa {};
    sa.sa_sigaction = OnProfile;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGPROF, &sa, nullptr) == 0;
  }();
  if (!installed) return;
  g_sampleCount = 0;
  g_sampling = true;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/task", ec)) {
    const pid_t tid = (pid_t)std::stol(e.path().filename().string());
    if (leftOut.count(tid)) continue;
    if (const int fd = OpenTaskClock(tid); fd >= 0) {
      ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
      g_clockEvents.push_back(fd);
      continue;
    }
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGPROF;
    event._sigev_un._tid = tid;
    // The thread's own processor clock (the kernel's encoding of a thread's scheduler clock).
    const clockid_t clock = (clockid_t)((~(unsigned)tid) << 3) | 6;
    timer_t timer;
    if (timer_create(clock, &event, &timer) != 0) continue;
    const itimerspec every{{0, kSamplePeriodNs}, {0, kSamplePeriodNs}};
    timer_settime(timer, 0, &every, nullptr);
    g_timers.push_back(timer);
  }
}

void StopSampling() {
  for (int fd : g_clockEvents) {
    ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
    close(fd);
  }
  g_clockEvents.clear();
  for (timer_t timer : g_timers) timer_delete(timer);
  g_timers.clear();
  g_sampling = false;  // the handler stays: a signal still on its way is ignored
}

// Where a program counter lies: 0 the program itself, 1 the platform's and board's shared
// libraries, 2 anything else (the run-time libraries, the vDSO).
struct Mapping {
  uintptr_t begin, end;
  int kind;
};
std::vector<Mapping> CodeMappings() {
  std::vector<Mapping> out;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream in(line);
    std::string range, perms, offset, device, inode, path;
    in >> range >> perms >> offset >> device >> inode;
    std::getline(in >> std::ws, path);
    if (perms.size() < 3 || perms[2] != 'x') continue;
    const size_t dash = range.find('-');
    Mapping m{std::stoull(range.substr(0, dash), nullptr, 16), std::stoull(range.substr(dash + 1), nullptr, 16), 2};
    if (path == self)
      m.kind = 0;
    else if (path.find("libvorlix_platform_") != std::string::npos)
      m.kind = 1;
    out.push_back(m);
  }
  return out;
}

// ---- Oversubscription -------------------------------------------------------------------
// Pins every thread of the process (and so every thread it starts later) to `mask`.
void PinProcess(const cpu_set_t& mask) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/task", ec))
    sched_setaffinity((pid_t)std::stol(e.path().filename().string()), sizeof(mask), &mask);
}

// The busy loops run in a process of their own, started afresh (not forked: a fork would
// leave the benchmark's pages copy-on-write while it is measured), so their context
// switches stay out of the benchmark's count. The program is this one, told by its
// environment to spin `kBusyPerCore` loops on each listed processor.
constexpr char kBusyEnvironment[] = "VORLIX_BENCH_BUSY_CPUS";
constexpr int kBusyPerCore = 3;

[[noreturn]] void BusyLoops(const char* cpuList) {
  std::vector<int> cpus;
  std::istringstream in(cpuList);
  for (std::string c; std::getline(in, c, ',');) cpus.push_back(std::stoi(c));
  std::vector<std::thread> loops;
  for (int cpu : cpus)
    for (int k = 0; k < kBusyPerCore; k++)
      loops.emplace_back([cpu] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof(one), &one);
        volatile uint64_t spins = 0;
        for (;;) spins = spins + 1;
      });
  for (;;) pause();
}

pid_t StartBusyLoops(const std::vector<int>& cpus) {
  std::string list;
  for (int c : cpus) list += (list.empty() ? "" : ",") + std::to_string(c);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.emplace_back(*e);
  env.push_back(std::string(kBusyEnvironment) + "=" + list);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(self.c_str()), nullptr};
  pid_t child = -1;
  if (posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return child;
}

struct Pin {
  HANDLE filter = nullptr, pin = nullptr;
  std::unique_ptr<ks::ReferenceClock> clock;
  std::vector<std::vector<uint8_t>> buffers;
  bool video = false;
  std::atomic<uint64_t> delivered{0}, bytes{0};  // while counting
};

constexpr int kPins = 4;
struct Channel {
  std::unique_ptr<board::EncoderBoard> board;
  pci::Slot* slot = nullptr;
  pci::ResourceList resources;
  size_t index = 0;
  Pin pins[kPins];  // preview, H.264 main, H.264 sub, audio
};

KS_DATAFORMAT_VIDEOINFOHEADER VideoFormat(const KSPIN_DESCRIPTOR& pin, ULONG fourcc, LONG w, LONG h) {
  KS_DATAFORMAT_VIDEOINFOHEADER f{};
  for (ULONG i = 0; i < pin.DataRangesCount; i++) {
    auto* r = reinterpret_cast<const KS_DATARANGE_VIDEO*>(pin.DataRanges[i]);
    const KS_BITMAPINFOHEADER& b = r->VideoInfoHeader.bmiHeader;
    if (b.biCompression != fourcc || b.biWidth != w || b.biHeight != h) continue;
    std::memcpy(&f.DataFormat, &r->DataRange, sizeof(KSDATAFORMAT));
    f.DataFormat.FormatSize = sizeof(f);
    f.VideoInfoHeader = r->VideoInfoHeader;
    f.VideoInfoHeader.AvgTimePerFrame = 333333;
    return f;
  }
  return f;
}

std::vector<uint8_t> MonoFormat(const KSPIN_DESCRIPTOR& pin) {
  std::vector<uint8_t> bytes(AUDIO_FORMAT_BYTES, 0);
  KSDATAFORMAT head;
  std::memcpy(&head, pin.DataRanges[0], sizeof(head));
  head.FormatSize = AUDIO_FORMAT_BYTES;
  std::memcpy(bytes.data(), &head, sizeof(head));
  WAVEFORMATEX wave{};
  wave.wFormatTag = WAVE_FORMAT_PCM;
  wave.nChannels = 1;
  wave.nSamplesPerSec = 48000;
  wave.wBitsPerSample = 16;
  wave.nBlockAlign = 2;
  wave.nAvgBytesPerSec = 96000;
  std::memcpy(bytes.data() + sizeof(KSDATAFORMAT), &wave, sizeof(wave));
  return bytes;
}

void BM_LiveChannels(benchmark::State& state) {
  const int channels = (int)state.range(0);
  const double seconds = (double)state.range(1);
  const bool replay = state.range(2) != 0;
  const bool busy = state.range(3) != 0;
  fs::path root = fs::temp_directory_path() / ("vorlix-bench-streaming." + std::to_string(::getpid()));
  for (auto _ : state) {
    // Oversubscribed: the process on its first two processors, before the machine starts
    // a thread.
    cpu_set_t original;
    CPU_ZERO(&original);
    sched_getaffinity(0, sizeof(original), &original);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; c++)
      if (CPU_ISSET(c, &original)) cpus.push_back(c);
    if (busy) {
      if (cpus.size() < 2) return state.SkipWithError("fewer than two processors");
      cpu_set_t two;
      CPU_ZERO(&two);
      for (int c : cpus) CPU_SET(c, &two);
      PinProcess(two);
    }
    machine::ResetMachine();
    machine::RegistryReset();
    pci::Reset();
    fs::create_directories(root / "C" / "WINDOWS" / "VORLIX");
    machine::SetDriveFolder('C', root / "C");
    {
      std::string text = board::FirmwareHexText(board::SampleFirmwareImage(4096));
      std::ofstream(root / "C" / "WINDOWS" / "VORLIX" / "VORLIX.HD.HEX", std::ios::binary) << text;
    }
    machine::UseRealClock();
    machine::SetDelayScale(1);
    machine::SetMode(machine::Mode::Threaded);
    pci::SetHighMemoryPresent(true);

    std::vector<Channel> boards(channels);
    auto harness = std::make_unique<ks::PnpHarness>(DriverEntry);
    if (harness->Load() != STATUS_SUCCESS) return state.SkipWithError("the driver does not load");
    for (Channel& c : boards) {
      c.board = std::make_unique<board::EncoderBoard>();
      PCI_IDENTITY id{};
      BoardKindIdentity(BOARD_KIND_ENCODER, &id);
      c.board->SetIdentity(board::IdentityFrom(id));
      c.board->encoder().SetSignal(board::InputFormat::k1080p30);
      c.board->encoder().SetReplay(replay);
      // The register trace is the simulator's record for tests; a real machine keeps none,
      // and filling it would count its allocations against the driver.
      c.board->SetAccessLogging(false);
      c.slot = pci::PlugIn(*c.board);
      c.resources = pci::TranslatedResources(*c.slot);
      if (harness->AddDevice(pci::BusData, c.slot, &c.index, c.slot->busNumber()) != STATUS_SUCCESS ||
          harness->StartDevice(c.index, c.resources.get(), c.resources.get()) != STATUS_SUCCESS)
        return state.SkipWithError("a board does not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the monitors find the signal

    auto client = std::make_unique<ks::KsClient>();
    for (Channel& c : boards) {
      PKSDEVICE device = harness->Device(c.index);
      const GUID* categories[kPins] = {&KSCATEGORY_VIDEO, &KSCATEGORY_VIDEO, &KSCATEGORY_VIDEO, &KSCATEGORY_AUDIO};
      for (int p = 0; p < kPins; p++) {
        Pin& pin = c.pins[p];
        const ks::FilterListing* listing = nullptr;
        auto list = client->ListFilters(*categories[p]);
        for (const auto& l : list)
          if (l.Device == device) {
            listing = &l;
            break;
          }
        if (!listing || client->OpenFilter(*listing, &pin.filter) != STATUS_SUCCESS)
          return state.SkipWithError("no capture filter");
        const KSPIN_DESCRIPTOR& d = listing->Descriptor->PinDescriptors[0].PinDescriptor;
        const LONG width = p == 2 ? 960 : 1920, height = p == 2 ? 540 : 1080;
        KS_DATAFORMAT_VIDEOINFOHEADER video = VideoFormat(d, p == 0 ? kYV12 : p == 1 ? kH264 : kX264, width, height);
        std::vector<uint8_t> audio = MonoFormat(d);
        pin.video = p < 3;
        const KSDATAFORMAT* format =
            pin.video ? &video.DataFormat : reinterpret_cast<const KSDATAFORMAT*>(audio.data());
        if (client->CreatePin(pin.filter, 0, format, &pin.pin) != STATUS_SUCCESS)
          return state.SkipWithError("a pin is not created");
        pin.clock = std::make_unique<ks::ReferenceClock>();
        client->SetMasterClock(pin.pin, pin.clock.get());
        KSALLOCATOR_FRAMING_EX framing{};
        client->AllocatorFraming(pin.pin, &framing);
        const ULONG count = std::min<ULONG>(framing.FramingItem[0].Frames, 8);
        ULONG bytes = framing.FramingItem[0].FramingRange.Range.MaxFrameSize;
        // An access unit may be as large as the raw picture, whatever the framing says.
        if (p == 1 || p == 2) bytes = std::max<ULONG>(bytes, (ULONG)(width * height * 3 / 2));
        pin.buffers.assign(count, std::vector<uint8_t>(bytes));
        client->SetState(pin.pin, KSSTATE_PAUSE);
        for (size_t b = 0; b < pin.buffers.size(); b++)
          client->Submit(pin.pin, pin.buffers[b].data(), (ULONG)pin.buffers[b].size(), b);
      }
    }
    for (Channel& c : boards)
      for (Pin& p : c.pins) client->SetState(p.pin, KSSTATE_RUN);

    // One application thread a pin, waiting for its buffers as an application does: every
    // buffer that comes back is counted and queued again.
    std::atomic<bool> stop{false}, counting{false};
    std::atomic<uint64_t> videoFrames{0}, buffers{0};
    std::mutex tidsMu;
    std::set<pid_t> clientThreads;
    std::vector<std::thread> threads;
    for (Channel& c : boards)
      for (Pin& pin : c.pins)
        threads.emplace_back([&, p = &pin] {
          {
            std::lock_guard<std::mutex> l(tidsMu);
            clientThreads.insert(ThisThread());
          }
          while (!stop) {
            ks::CompletedFrame done;
            // The time-out only bounds how long the end of the run waits for this thread.
            if (!client->Collect(p->pin, &done, 100)) continue;
            if (counting && done.Status == STATUS_SUCCESS && done.Header.DataUsed) {
              buffers++;
              if (p->video) videoFrames++;
              p->delivered++;
              p->bytes += done.Header.DataUsed;
            }
            client->Submit(p->pin, done.Data, done.FrameExtent, done.Tag);
          }
        });
    pid_t busyLoops = -1;
    if (busy && (busyLoops = StartBusyLoops(cpus)) < 0) return state.SkipWithError("the busy loops do not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every stream under way

    auto dmaCopies = [&] {
      uint64_t ns = 0;
      for (Channel& c : boards) ns += c.board->encoder().DmaCopyNanoseconds();
      return ns;
    };
    // Pictures and packets a board dropped because its room for their source was full:
    // what the host did not take in time.
    auto dropped = [&] {
      uint64_t n = 0;
      for (Channel& c : boards) n += c.board->encoder().state().droppedResponses;
      return n;
    };
    const pid_t self = ThisThread();
    const uint64_t droppedBefore = dropped();
    auto before = ThreadTimes();
    const uint64_t dmaBefore = dmaCopies();
    const uint64_t onBoardsBefore = pci::MachineTimeOnDeviceThreads();
    rusage usageBefore{}, usageAfter{};
    getrusage(RUSAGE_SELF, &usageBefore);
    const auto wallBefore = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> l(tidsMu);
      std::set<pid_t> leftOut = clientThreads;
      leftOut.insert(self);
      StartSampling(leftOut);
    }
    counting = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    counting = false;
    StopSampling();
    const auto wallAfter = std::chrono::steady_clock::now();
    getrusage(RUSAGE_SELF, &usageAfter);
    auto after = ThreadTimes();
    const uint64_t dmaNs = dmaCopies() - dmaBefore;
    // Interrupts a board raises are taken on its own thread, with the DPCs they queue: the
    // machine's work, timed there apart from the board's.
    const uint64_t onBoardsNs = pci::MachineTimeOnDeviceThreads() - onBoardsBefore;
    const uint64_t droppedResponses = dropped() - droppedBefore;
    if (busyLoops > 0) {
      kill(busyLoops, SIGKILL);
      waitpid(busyLoops, nullptr, 0);
    }

    uint64_t machineNs = 0, boardNs = 0, clientNs = 0, interruptNs = 0, machineVoluntary = 0;
    std::set<pid_t> machineThreads;
    {
      std::lock_guard<std::mutex> l(tidsMu);
      for (const auto& [tid, t] : after) {
        if (tid == self) continue;
        auto b = before.find(tid);
        const uint64_t used = t.ns - (b == before.end() ? 0 : b->second.ns);
        if (t.name == "board") {
          boardNs += used;
        } else if (clientThreads.count(tid)) {
          clientNs += used;
        } else {
          machineNs += used;
          machineVoluntary += t.voluntary - (b == before.end() ? 0 : b->second.voluntary);
          machineThreads.insert(tid);
        }
        if (t.name == "interrupt") interruptNs += used;
      }
    }
    // The driver path's samples, by where their program counter was: the machine's
    // threads, and the boards' threads while they take an interrupt and run its DPCs.
    // [thread kind: 0 machine, 1 board][code: 0 driver, 1 platform and board, 2 host]
    uint64_t samplesIn[2][3] = {};
    std::set<pid_t> boardThreads;
    for (const auto& [tid, t] : after)
      if (t.name == "board") boardThreads.insert(tid);
    {
      const std::vector<Mapping> maps = CodeMappings();
      const size_t n = std::min(g_sampleCount.load(), kMaxSamples);
      for (size_t i = 0; i < n; i++) {
        int thread;
        if (machineThreads.count(g_samples[i].tid))
          thread = 0;
        else if (boardThreads.count(g_samples[i].tid) && g_samples[i].machineWork)
          thread = 1;
        else
          continue;
        int kind = 2;
        for (const Mapping& m : maps)
          if (g_samples[i].pc >= m.begin && g_samples[i].pc < m.end) kind = m.kind;
        samplesIn[thread][kind]++;
      }
    }
    const double threadSamples[2] = {(double)(samplesIn[0][0] + samplesIn[0][1] + samplesIn[0][2]),
                                     (double)(samplesIn[1][0] + samplesIn[1][1] + samplesIn[1][2])};
    const double pathSamples = threadSamples[0] + threadSamples[1];
    auto share = [&](int kind) { return pathSamples ? (samplesIn[0][kind] + samplesIn[1][kind]) / pathSamples : 0; };
    // The context switches per delivered buffer by thread kind (the threads' names; the
    // application's threads by their ids), to stderr: where the process's switches come from.
    {
      struct KindSwitches {
        int threads = 0;
        uint64_t voluntary = 0, involuntary = 0, ns = 0;
      };
      std::map<std::string, KindSwitches> byKind;
      std::lock_guard<std::mutex> l(tidsMu);
      for (const auto& [tid, t] : after) {
        auto b = before.find(tid);
        const std::string kind = tid == self ? "benchmark" : clientThreads.count(tid) ? "application" : t.name;
        KindSwitches& k = byKind[kind];
        k.threads++;
        k.voluntary += t.voluntary - (b == before.end() ? 0 : b->second.voluntary);
        k.involuntary += t.involuntary - (b == before.end() ? 0 : b->second.involuntary);
        k.ns += t.ns - (b == before.end() ? 0 : b->second.ns);
      }
      std::fprintf(stderr,
                   "%d board(s)%s: context switches and processor time per delivered buffer by thread kind "
                   "(%llu buffers)\n",
                   channels, busy ? " busy" : "", (unsigned long long)buffers.load());
      std::fprintf(stderr, "  %-14s %7s %10s %12s %12s\n", "kind", "threads", "voluntary", "involuntary", "us");
      for (const auto& [kind, k] : byKind)
        std::fprintf(stderr, "  %-14s %7d %10.3f %12.3f %12.1f\n", kind.c_str(), k.threads,
                     buffers ? (double)k.voluntary / buffers : 0.0, buffers ? (double)k.involuntary / buffers : 0.0,
                     buffers ? k.ns / 1e3 / buffers : 0.0);
    }
    const double voluntary = (double)(usageAfter.ru_nvcsw - usageBefore.ru_nvcsw);
    const double involuntary = (double)(usageAfter.ru_nivcsw - usageBefore.ru_nivcsw);
    const uint64_t driverNs = machineNs + onBoardsNs > dmaNs ? machineNs + onBoardsNs - dmaNs : 0;
    boardNs = boardNs > onBoardsNs ? boardNs - onBoardsNs : 0;
    const double wall = std::chrono::duration<double>(wallAfter - wallBefore).count();
    // Each channel's preview frames are a thirtieth of a second of its input.
    const double channelSeconds = (double)videoFrames / 3 / 30;
    // Each pin's delivered rate against the rate it asked for, per channel.
    double slowest = 1e9, pinRate[kPins] = {};
    for (Channel& c : boards)
      for (int p = 0; p < kPins; p++) {
        const double rate = wall > 0 ? (p < 3 ? c.pins[p].delivered : c.pins[p].bytes) / wall : 0;
        pinRate[p] += rate / channels;
        slowest = std::min(slowest, rate / (p < 3 ? 30.0 : 96000.0));
      }

    stop = true;
    for (auto& t : threads) t.join();
    if (const char* path = std::getenv("VORLIX_BENCH_LOG")) machine::SaveDebugLog(path);
    client.reset();  // every pin stopped and closed, then the filters
    for (Channel& c : boards) {
      harness->StopDevice(c.index);
      harness->RemoveDevice(c.index);
    }
    harness->Unload();
    harness.reset();
    for (Channel& c : boards) pci::Unplug(c.slot);
    boards.clear();
    machine::ShutdownMachine();
    if (busy) PinProcess(original);

    state.counters["video_frames"] = (double)videoFrames;
    state.counters["buffers"] = (double)buffers;
    state.counters["board_dropped"] = (double)droppedResponses;
    state.counters["driver_ms"] = driverNs / 1e6;
    state.counters["dma_copy_ms"] = dmaNs / 1e6;
    state.counters["on_board_threads_ms"] = onBoardsNs / 1e6;
    // Of the driver's time, the interrupt delivery thread's: the interrupt routine, and the
    // simulated line's re-delivery while the routine's gate is shut.
    state.counters["interrupt_thread_ms"] = interruptNs / 1e6;
    state.counters["driver_us_per_frame"] = videoFrames ? driverNs / 1e3 / videoFrames : 0;
    state.counters["driver_us_per_buffer"] = buffers ? driverNs / 1e3 / buffers : 0;
    state.counters["realtime_x"] = driverNs ? channelSeconds / (driverNs / 1e9) / channels : 0;
    state.counters["channels_per_core"] = driverNs ? channelSeconds / (driverNs / 1e9) : 0;
    state.counters["delivered_fps_per_channel"] = wall > 0 ? videoFrames / 3.0 / wall / channels : 0;
    state.counters["vcsw_per_buffer"] = buffers ? voluntary / buffers : 0;
    state.counters["ivcsw_per_buffer"] = buffers ? involuntary / buffers : 0;
    state.counters["machine_vcsw_per_buffer"] = buffers ? (double)machineVoluntary / buffers : 0;
    state.counters["driver_code_share"] = share(0);
    state.counters["platform_code_share"] = share(1);
    state.counters["host_code_share"] = share(2);
    state.counters["driver_path_samples"] = pathSamples;
    // The same by thread kind: where the samples were, and the driver's share of each.
    state.counters["on_board_threads_sample_share"] = pathSamples ? threadSamples[1] / pathSamples : 0;
    state.counters["driver_code_share_machine_threads"] = threadSamples[0] ? samplesIn[0][0] / threadSamples[0] : 0;
    state.counters["driver_code_share_board_threads"] = threadSamples[1] ? samplesIn[1][0] / threadSamples[1] : 0;
    state.counters["slowest_pin_share"] = slowest;
    state.counters["preview_fps"] = pinRate[0];
    state.counters["main_fps"] = pinRate[1];
    state.counters["sub_fps"] = pinRate[2];
    state.counters["audio_bytes_per_s"] = pinRate[3];
    state.counters["board_cpu_share"] = wall > 0 ? boardNs / 1e9 / wall : 0;
    state.counters["client_us_per_buffer"] = buffers ? clientNs / 1e3 / buffers : 0;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}
// channels x seconds of streaming x replay (the board sends one GOP's pictures and
// packets round again instead of drawing and encoding every frame) x busy (oversubscribed:
// two processors, three busy loops on each)
BENCHMARK(BM_LiveChannels)
    ->ArgNames({"channels", "seconds", "replay", "busy"})
    ->Args({1, 5, 0, 0})
    ->Args({1, 5, 1, 0})
    ->Args({4, 5, 1, 0})
    ->Args({1, 10, 1, 1})
    ->Args({4, 10, 1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (const char* cpus = std::getenv(kBusyEnvironment)) BusyLoops(cpus);
  std::printf(
      "bench_streaming: vcsw/ivcsw_per_buffer are the process's context switches (getrusage) per delivered\n"
      "buffer; *_code_share sort samples of the driver path (the machine's threads, and the boards' threads\n"
      "while they take an interrupt and run its DPCs; a profiling timer on each thread's own processor clock)\n"
      "by where their program counter was: the driver and its image library, the platform's and board's\n"
      "libraries, or the host's libraries and kernel. busy:1 pins the process to two processors with three\n"
      "busy loops on each.\n");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
