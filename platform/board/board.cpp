/*
 * Simulates the capture boards on the machine's PCI side. Board keeps each window's registers as
 * 32-bit words, logs every access, and keeps an event queue ordered by due time; its own thread
 * runs the queue in threaded mode, and callers of RunDueEvents run it in manual mode. A register
 * access takes mu_, merges a partial width into the stored word, and hands the aligned word to the
 * virtual OnRead/OnWrite of GenericBoard or EncoderBoard. On the encoder board, GPIO writes drive
 * two bit-banged buses: a decoder turns their edges into transaction text, and the EEPROM and
 * microcontroller slaves follow each clock edge.
 */
#include "platform/board/board.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <pthread.h>

#include "platform/board/encoder_core.h"
#include "platform/kernel/machine.h"

namespace platform::board {

namespace {
// Width 1 gives 0xFF and 2 gives 0xFFFF; 4 and above return all ones directly, because 1u << 32
// would be undefined.
ULONG WidthMask(unsigned width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }
LONGLONG Now() { return platform::kernel::InterruptTimeNow(); }
bool ThreadedMachine() { return platform::kernel::GetMode() == platform::kernel::Mode::Threaded; }
}  // namespace

// ---------------------------------------------------------------------------------------
// Board.

Board::Board() {
  // The jumping test clock stops at the board's next event, and holds while one is due
  // or running.
  clockSource_ = platform::kernel::AddClockDeadlineSource(
      [this]() -> LONGLONG {
        // The queue is sorted by due time, so its front is the earliest event; the source answers
        // 0 while an event runs and -1 when none is queued.
        std::lock_guard<std::mutex> l(eventMu_);
        if (runningEvents_ > 0) return 0;
        return events_.empty() ? -1 : events_.front().due;
      },
      [this] {
        // Looked at under the lock, so that the thread is either waiting (and woken) or
        // about to look; a move that brings no event due leaves it waiting.
        bool due;
        {
          std::lock_guard<std::mutex> l(eventMu_);
          due = !events_.empty() && events_.front().due <= Now();
        }
        if (due) eventCv_.notify_all();
      });
}

Board::~Board() {
  // The clock callbacks capture this, so they are removed before the thread stops and the members
  // go away.
  platform::kernel::RemoveClockDeadlineSource(clockSource_);
  StopThread();
}

void Board::StopThread() {
  {
    std::lock_guard<std::mutex> l(eventMu_);
    // Setting stop_ under eventMu_ means ThreadMain's wait loop either sees it before sleeping or
    // is woken by the notify below.
    stop_ = true;
  }
  eventCv_.notify_all();
  // A second call finds the thread not joinable and does nothing; EnsureThread starts no new
  // thread once stop_ is set.
  if (thread_.joinable()) thread_.join();
}

void Board::SetIdentity(const Identity& id) {
  identity_ = id;
  // Vendor in the low half, device in the high half: vendor 0x1234 and device 0x5678 give
  // 0x56781234.
  SetConfigDword(0x00, (ULONG)id.deviceId << 16 | id.vendorId);
  // Only the low byte (revision) changes; the upper 24 bits of the dword are kept.
  SetConfigDword(0x08, (ConfigDword(0x08) & 0xFFFFFF00u) | id.revisionId);
  // Subsystem id in bits 16-31, then the vendor's high byte in bits 8-15 and its low byte in bits
  // 0-7.
  SetConfigDword(0x2C, (ULONG)id.subsystemId << 16 | (ULONG)id.subsystemVendorIdHigh << 8 | id.subsystemVendorIdLow);
}

std::vector<ULONG>& Board::Storage(unsigned window) {
  auto& s = storage_[window];
  // The window length is rounded up to whole words: a length of 6 gives 2 words. Resizing keeps
  // the existing prefix, so a changed length does not clear the registers below it.
  size_t words = (WindowLength(window) + 3) / 4;
  if (s.size() != words) s.resize(words, 0);
  return s;
}

ULONG Board::ReadRegister(unsigned window, ULONG offset, unsigned width) {
  std::lock_guard<platform::pci::DeviceLock> l(mu_);
  auto& s = Storage(window);
  ULONG aligned = offset & ~3u;
  // Behaviour always sees the aligned word, so derived boards match word offsets and the byte lane
  // is cut out afterwards.
  ULONG full = OnRead(window, aligned, width, s[aligned / 4]);
  // Offset 0x102 with width 2 reads bits 16-31 of the word at 0x100.
  ULONG v = (full >> (8 * (offset & 3))) & WidthMask(width);
  if (logging_) Record(Access{++sequence_, false, window, offset, v, width, Now()});
  return v;
}

void Board::WriteRegister(unsigned window, ULONG offset, ULONG value, unsigned width) {
  std::lock_guard<platform::pci::DeviceLock> l(mu_);
  auto& s = Storage(window);
  ULONG aligned = offset & ~3u;
  unsigned shift = 8 * (offset & 3);
  ULONG mask = WidthMask(width) << shift;
  // For offset 0x101, width 1 and value 0xAB: shift 8, mask 0xFF00, shifted 0xAB00. Only those
  // bits of the stored word change.
  ULONG shifted = (value << shift) & mask;
  ULONG previous = s[aligned / 4];
  s[aligned / 4] = (previous & ~mask) | shifted;
  // The log keeps the unshifted value cut to its width, while OnWrite below gets the shifted bits
  // and the whole previous word.
  if (logging_) Record(Access{++sequence_, true, window, offset, value & WidthMask(width), width, Now()});
  OnWrite(window, aligned, shifted, width, previous);
}

ULONG Board::OnRead(unsigned, ULONG, unsigned, ULONG stored) { return stored; }
void Board::OnWrite(unsigned, ULONG, ULONG, unsigned, ULONG) {}

ULONG Board::Peek(unsigned window, ULONG offset) const {
  std::lock_guard<platform::pci::DeviceLock> l(mu_);
  auto& s = const_cast<Board*>(this)->Storage(window);
  // Unlike register accesses, Peek and Poke check bounds: an offset past the window reads 0 and
  // writes nothing.
  return offset / 4 < s.size() ? s[offset / 4] : 0;
}

void Board::Poke(unsigned window, ULONG offset, ULONG value) {
  std::lock_guard<platform::pci::DeviceLock> l(mu_);
  auto& s = Storage(window);
  if (offset / 4 < s.size()) s[offset / 4] = value;
}

void Board::Record(const Access& a) {
  // Called with mu_ held by the register access; the oldest entries drop once the limit is passed.
  log_.push_back(a);
  while (log_.size() > logLimit_) log_.pop_front();
}

void Board::SetAccessLogLimit(size_t entries) {
  std::lock_guard<platform::pci::DeviceLock> l(mu_);
  // A limit of 0 becomes 1, and the log is trimmed at once rather than at the next access.
  logLimit_ = entries ? entries : 1;
  while (log_.size() > logLimit_) log_.pop_front();
}

std::vector<Access> Board::AccessLog() const {
  std::lock_guard<platform::pci::DeviceLock> l(mu_);
  return std::vector<Access>(log_.begin(), log_.end());
}

void Board::ClearAccessLog() {
  std::lock_guard<platform::pci::DeviceLock> l(mu_);
  log_.clear();
}

void Board::SetAccessLogging(bool on) {
  std::lock_guard<platform::pci::DeviceLock> l(mu_);
  logging_ = on;
}

std::vector<ULONG> Board::WritesTo(ULONG offset, unsigned window) const {
  std::vector<ULONG> out;
  // Filters a snapshot, so mu_ is held only while AccessLog copies. Writes already trimmed from
  // the bounded log are not found.
  for (const Access& a : AccessLog())
    if (a.write && a.window == window && a.offset == offset) out.push_back(a.value);
  return out;
}

std::vector<std::pair<ULONG, ULONG>> Board::Writes(unsigned window) const {
  std::vector<std::pair<ULONG, ULONG>> out;
  for (const Access& a : AccessLog())
    if (a.write && a.window == window) out.emplace_back(a.offset, a.value);
  return out;
}

// Takes no lock of its own, unlike Violations and ClearViolations.
void Board::Violation(const std::string& what) { violations_.push_back(what); }

std::vector<std::string> Board::Violations() const {
  std::lock_guard<platform::pci::DeviceLock> l(mu_);
  return violations_;
}

void Board::ClearViolations() {
  std::lock_guard<platform::pci::DeviceLock> l(mu_);
  violations_.clear();
}

void Board::Post(LONGLONG delay100ns, std::function<void()> event) {
  {
    std::lock_guard<std::mutex> l(eventMu_);
    // After every event due at the same time or earlier: events keep their posting order.
    const LONGLONG due = Now() + delay100ns;
    // upper_bound puts the new event after every event with an equal due time: with dues 100, 200,
    // 200, a new 200 goes last, so ties run in posting order.
    auto at =
        std::upper_bound(events_.begin(), events_.end(), due, [](LONGLONG d, const Event& e) { return d < e.due; });
    events_.insert(at, Event{due, ++eventOrder_, std::move(event)});
  }
  platform::kernel::NoteMachineProgress();
  // The thread starts lazily on the first post, and only in threaded mode.
  EnsureThread();
  eventCv_.notify_all();
}

size_t Board::PendingEvents() const {
  std::lock_guard<std::mutex> l(eventMu_);
  return events_.size();
}

size_t Board::RunDueEvents() {
  size_t n = 0;
  for (;;) {
    std::function<void()> run;
    {
      std::lock_guard<std::mutex> l(eventMu_);
      if (events_.empty() || events_.front().due > Now()) return n;
      // The event is taken out under eventMu_ and run without it, so it can call Post (which takes
      // eventMu_) without deadlock. runningEvents_ makes the clock source answer 0 until it
      // finishes.
      run = std::move(events_.front().run);
      events_.pop_front();
      ++runningEvents_;
    }
    {
      std::lock_guard<platform::pci::DeviceLock> l(mu_);
      // Events run under the board's lock, like register accesses, so they never interleave with a
      // driver access.
      run();
    }
    {
      std::lock_guard<std::mutex> l(eventMu_);
      --runningEvents_;
    }
    // The clock held while the event ran: it may move on now.
    platform::kernel::NoteMachineProgress();
    // The loop checks the queue again, so an event posted with zero delay by a running event runs
    // in this same call.
    ++n;
  }
}

void Board::EnsureThread() {
  // In manual mode no thread is made, and events wait until a caller runs RunDueEvents.
  if (!ThreadedMachine()) return;
  std::lock_guard<std::mutex> l(eventMu_);
  if (!thread_.joinable() && !stop_) thread_ = std::thread([this] { ThreadMain(); });
}

void Board::ThreadMain() {
  // Named so that a measurement can tell the simulated hardware's work from the machine's.
  pthread_setname_np(pthread_self(), "board");
  // The board's own work (its clock, the encoder) goes on whatever the host's processors
  // do, as hardware does.
  platform::kernel::SetHostUrgency(platform::kernel::HostUrgency::DeviceLevel);
  platform::pci::BecomeDeviceThread();
  for (;;) {
    {
      std::unique_lock<std::mutex> l(eventMu_);
      // Sleeps until the next event is due: on the real clock for as long as that is; the
      // test clock tells the board when it moves (the clock source's `moved`), so the
      // bounded wait there only covers a change of clock.
      while (!stop_ && !(!events_.empty() && events_.front().due <= Now())) {
        LONGLONG wait = 500000;  // 50 ms
        if (!events_.empty() && platform::kernel::GetClockKind() == platform::kernel::ClockKind::Real)
          wait = std::min<LONGLONG>(wait, events_.front().due - Now());
        // The wait is at least 1 unit, so an overdue or zero gap never becomes a zero or negative
        // wait.
        eventCv_.wait_for(l, std::chrono::nanoseconds(std::max<LONGLONG>(wait, 1) * 100));
      }
      // Once stopped, queued events are left unrun.
      if (stop_) return;
    }
    RunDueEvents();
  }
}

// ---------------------------------------------------------------------------------------
// Two-wire bus.

bool I2cBus::SdaLevel(bool masterSda) const {
  // Wired AND: the line is low when it is stuck, when the master pulls it, or when any slave pulls
  // it.
  if (stuck_ || !masterSda) return false;
  for (const I2cSlave* s : slaves_)
    if (!s->Sda()) return false;
  return true;
}

void I2cBus::Token(const std::string& t) {
  if (!current_.empty()) current_ += ' ';
  current_ += t;
}

void I2cBus::Drive(bool masterSda, bool masterScl) {
  masterSda_ = masterSda;
  bool sda = SdaLevel(masterSda);
  if (sda != sda_) {
    sda_ = sda;
    if (scl_) {
      // A START or STOP comes after the clock has risen once more; that lone clock is
      // part of the condition, not a data bit.
      if (inTransaction_ && bits_ > 1) Token("~" + std::to_string(bits_));
      if (!sda) {  // START
        Token("S");
        inTransaction_ = true;
        bits_ = 0;
        shift_ = 0;
        for (I2cSlave* s : slaves_) s->Start();
      } else {  // STOP
        Token("P");
        done_.push_back(current_);
        current_.clear();
        inTransaction_ = false;
        bits_ = 0;
        for (I2cSlave* s : slaves_) s->Stop();
      }
      // Slaves reset their drive on START and STOP, so the level is computed again.
      sda_ = SdaLevel(masterSda);
    }
  }
  if (masterScl != scl_) {
    scl_ = masterScl;
    if (scl_) {
      if (inTransaction_) {
        // The decoder samples before the slaves see the rise, so it records the level the master
        // and slaves set on the previous fall.
        shift_ = shift_ << 1 | (sda_ ? 1 : 0);
        if (++bits_ == 9) {
          char t[8];
          // Nine bits are a byte and its acknowledge: shift_ 0x141 gives byte 0xA0 with bit 1,
          // written "A0-".
          snprintf(t, sizeof t, "%02X%c", (shift_ >> 1) & 0xFF, (shift_ & 1) ? '-' : '+');
          Token(t);
          bits_ = 0;
          shift_ = 0;
        }
      }
      for (I2cSlave* s : slaves_) s->ClockRise(sda_);
    } else {
      for (I2cSlave* s : slaves_) s->ClockFall();
    }
    sda_ = SdaLevel(masterSda);  // slaves change their drive after a falling edge
  }
}

std::vector<std::string> I2cBus::Transactions() const {
  std::vector<std::string> out = done_;
  // A transaction not yet ended by STOP is included as it stands.
  if (!current_.empty()) out.push_back(current_);
  return out;
}

// ---------------------------------------------------------------------------------------
// EEPROM.

void Eeprom::Start() {
  pending_.clear();
  sda_ = true;
  // A missing EEPROM never pulls SDA, so its address reads as not acknowledged.
  if (!present_) {
    phase_ = kIdle;
    return;
  }
  phase_ = kReceive;
  bits_ = 0;
  shift_ = 0;
  // A repeated START decodes the address byte again but keeps pointer_, so a write of the word
  // address followed by a read reads from that address.
  first_ = true;
  haveWordAddress_ = false;
}

void Eeprom::Stop() {
  if (phase_ != kIdle && !read_ && !pending_.empty()) {
    // Page write: the address wraps inside its 8-byte page.
    UCHAR p = pointer_;
    for (UCHAR b : pending_) {
      bytes[p] = b;
      // Writes wrap inside their 8-byte page: pointer 0x06 with three bytes stores at 0x06, 0x07
      // and 0x00, and the pointer ends at 0x01.
      p = (UCHAR)((p & ~7) | ((p + 1) & 7));
    }
    pointer_ = p;
  }
  pending_.clear();
  phase_ = kIdle;
  sda_ = true;
}

void Eeprom::Load() {
  // pointer_ is a UCHAR, so sequential reads wrap from 255 to 0 and, unlike page writes, cross
  // page edges.
  tx_ = bytes[pointer_++];
  txBit_ = 7;
  sda_ = (tx_ >> 7) & 1;
}

void Eeprom::ClockRise(bool sda) {
  if (phase_ == kReceive) {
    shift_ = shift_ << 1 | (sda ? 1 : 0);
    ++bits_;
  } else if (phase_ == kTransmitAck) {
    // The master acknowledges by holding SDA low on the ninth clock.
    masterAck_ = !sda;
  }
}

void Eeprom::ClockFall() {
  switch (phase_) {
    case kIdle:
      break;
    case kReceive:
      if (bits_ < 8) break;
      if (first_) {
        first_ = false;
        // A byte addressed to another device leaves the EEPROM idle until the next START, with SDA
        // released.
        if ((shift_ & 0xFE) != address_) {
          phase_ = kIdle;
          break;
        }
        read_ = shift_ & 1;
      } else if (!haveWordAddress_) {
        pointer_ = (UCHAR)shift_;
        haveWordAddress_ = true;
      } else {
        pending_.push_back((UCHAR)shift_);
      }
      // The acknowledge is driven from the fall after the eighth bit and released on the next
      // fall, in kReceiveAck.
      sda_ = false;  // acknowledge
      phase_ = kReceiveAck;
      break;
    case kReceiveAck:
      sda_ = true;
      bits_ = 0;
      shift_ = 0;
      if (read_) {
        // A read takes no word address; it starts from the current pointer, and the first bit is
        // driven on this same fall.
        Load();
        phase_ = kTransmit;
      } else {
        phase_ = kReceive;
      }
      break;
    case kTransmit:
      if (--txBit_ >= 0) {
        sda_ = (tx_ >> txBit_) & 1;
      } else {
        // After bit 0, SDA is released for the master's acknowledge; a not-acknowledge ends the
        // read in kTransmitAck.
        sda_ = true;  // the master acknowledges
        phase_ = kTransmitAck;
      }
      break;
    case kTransmitAck:
      if (masterAck_) {
        Load();
        phase_ = kTransmit;
      } else {
        phase_ = kIdle;
      }
      break;
  }
}

// ---------------------------------------------------------------------------------------
// Microcontroller.

void Microcontroller::Start() {
  phase_ = kReceive;
  bits_ = 0;
  shift_ = 0;
  index_ = 0;
  sda_ = true;
}

void Microcontroller::Stop() {
  phase_ = kIdle;
  sda_ = true;
}

void Microcontroller::ClockRise(bool sda) {
  if (phase_ == kReceive) {
    shift_ = shift_ << 1 | (sda ? 1 : 0);
    ++bits_;
  }
}

void Microcontroller::ClockFall() {
  switch (phase_) {
    case kReceive: {
      if (bits_ < 8) break;
      UCHAR b = (UCHAR)shift_;
      if (index_ == 0) {
        if ((b & 0xFE) != address_) {
          // kIgnore matches no case below, so the microcontroller stays silent until the next
          // START.
          phase_ = kIgnore;
          break;
        }
        read_ = b & 1;
      } else if (index_ == 1) {
        register_ = b;
      } else {
        // Bytes after the register number go to consecutive registers, so one transaction can set
        // 16, 17 and 18 in turn; register_ wraps at 256.
        registers[register_] = b;
        writes.emplace_back(register_, b);
        // Arming also reloads the timer, so arming it again restarts the count.
        if (register_ == 16 && b == 0x5A) {
          armed = true;
          reloaded_ = Now();
        }
        if (register_ == 18 && b == 0x5A) {
          ++kicks;
          reloaded_ = Now();
        }
        ++register_;
      }
      ++index_;
      sda_ = false;
      phase_ = kReceiveAck;
      break;
    }
    case kReceiveAck:
      sda_ = true;
      bits_ = 0;
      shift_ = 0;
      // kTransmit matches no case, so SDA stays released and every bit reads 1.
      phase_ = read_ ? kTransmit : kReceive;  // reads answer 0xFF: the line stays released
      break;
    default:
      break;
  }
}

bool Microcontroller::WatchdogExpired() const {
  // Register 17 counts seconds in 100 ns units: a value of 5 expires 50,000,000 units after the
  // last arm or kick. The value is read at each check, not when the watchdog was armed.
  return armed && Now() - reloaded_ > (LONGLONG)registers[17] * 10000000;
}

// ---------------------------------------------------------------------------------------
// Generic board.

GenericBoard::GenericBoard(const Identity& id, ULONG window0, ULONG window1) {
  SetWindowLength(0, window0);
  SetWindowLength(1, window1);
  SetIdentity(id);
  SetConfigWritable(0x40, 2);
}

GenericBoard::~GenericBoard() { StopThread(); }

void GenericBoard::EnableI2cController(ULONG identityWord) {
  std::lock_guard<platform::pci::DeviceLock> l(mu_);
  i2c_ = true;
  // Most significant byte first: 0x11223344 reads back as 0x11, 0x22, 0x33, 0x44.
  for (int k = 0; k < 4; ++k) i2cBytes_[k] = (UCHAR)(identityWord >> (24 - 8 * k));
}

ULONG GenericBoard::OnRead(unsigned window, ULONG offset, unsigned width, ULONG stored) { return stored; }

void GenericBoard::OnWrite(unsigned window, ULONG offset, ULONG value, unsigned width, ULONG previous) {
  if (!i2c_ || window != 1 || offset != reg::kI2c0Command) return;
  auto& s = Storage(1);
  ULONG& status = s[reg::kI2c0Status / 4];
  ULONG& data = s[reg::kI2c0Data / 4];
  // Status is cleared before each command, so a dead controller leaves it 0.
  status = 0;
  if (i2cDead_) return;
  switch (value & 0xFF) {
    case 0x96:  // start and send the data byte
      // A start with the read bit set in the address byte rewinds the identity, so the next
      // receive returns its first byte.
      if (data & 1) i2cNext_ = 0;
      status = 0x10;
      break;
    case 0xA6:  // send the data byte
      status = 0x10;
      break;
    case 0x86:  // receive a byte
    case 0xE6:  // receive the last byte and stop
      // Receives cycle through the four identity bytes because of the & 3.
      data = i2cBytes_[i2cNext_++ & 3];
      status = 0x20;
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------------
// Encoder board.

EncoderBoard::EncoderBoard() {
  SetWindowLength(0, 0x10000);
  SetConfigWritable(0x40, 2);
  busA_.Attach(&eeprom_);
  busB_.Attach(&mcu_);
  // The core is made last, after both buses have their slaves, and it gets the board itself.
  core_ = std::make_unique<EncoderCore>(*this);
}

EncoderBoard::~EncoderBoard() { StopThread(); }

// The line is high while any of status bits 16-21 is set.
void EncoderBoard::UpdateLine() { SetInterruptLine((status_ & 0x3F0000u) != 0); }

void EncoderBoard::RaiseStatus(ULONG bits) {
  std::lock_guard<platform::pci::DeviceLock> l(mu_);
  status_ |= bits;
  UpdateLine();
}

ULONG EncoderBoard::PendingStatus() const {
  std::lock_guard<platform::pci::DeviceLock> l(mu_);
  return status_;
}

void EncoderBoard::SetEepromPresent(bool present) {
  std::lock_guard<platform::pci::DeviceLock> l(mu_);
  eeprom_.SetPresent(present);
}

void EncoderBoard::SetBoardIdentityRecord(UCHAR b0, UCHAR b1, UCHAR b2, UCHAR b3) {
  std::lock_guard<platform::pci::DeviceLock> l(mu_);
  eeprom_.bytes[0] = b0;
  eeprom_.bytes[1] = b1;
  eeprom_.bytes[2] = b2;
  eeprom_.bytes[3] = b3;
}

void EncoderBoard::SetBusStuck(Bus bus, bool stuck) {
  std::lock_guard<platform::pci::DeviceLock> l(mu_);
  (bus == Bus::A ? busA_ : busB_).SetStuck(stuck);
  DriveBuses();
}

std::vector<std::string> EncoderBoard::BusTransactions(Bus bus) const {
  std::lock_guard<platform::pci::DeviceLock> l(mu_);
  return (bus == Bus::A ? busA_ : busB_).Transactions();
}

void EncoderBoard::ClearBusTransactions() {
  std::lock_guard<platform::pci::DeviceLock> l(mu_);
  busA_.ClearTransactions();
  busB_.ClearTransactions();
}

void EncoderBoard::SetUserLineLevels(ULONG levels4) {
  std::lock_guard<platform::pci::DeviceLock> l(mu_);
  userLevels_ = levels4 & 0xF;
}

namespace {
// A line is driven by the host only where its direction bit says output; elsewhere the
// host lets go and the pull-up (or another device) decides.
ULONG HostDrive(ULONG out, ULONG dir) { return (out & dir) | ~dir; }
}  // namespace

ULONG EncoderBoard::GpioALevels() const {
  std::lock_guard<platform::pci::DeviceLock> l(mu_);
  auto& s = const_cast<EncoderBoard*>(this)->Storage(0);
  ULONG dir = s[reg::kGpioADirection / 4];
  ULONG levels = HostDrive(s[reg::kGpioAOutput / 4], dir);
  ULONG user = (userLevels_ << 16) | ~(0xFu << 16);
  // Only undriven bits 16-19 take the outside levels: with levels 0b0101 and no outputs, bits 16
  // and 18 read high and bits 17 and 19 read low.
  levels &= user | dir;  // undriven user lines follow the outside world
  // Bit 22 is SDA of bus A, so a slave or a stuck bus pulls it low whatever the host drives.
  if (!busA_.SdaLevel((levels >> 22) & 1)) levels &= ~(1u << 22);
  return levels;
}

ULONG EncoderBoard::GpioBLevels() const {
  std::lock_guard<platform::pci::DeviceLock> l(mu_);
  auto& s = const_cast<EncoderBoard*>(this)->Storage(0);
  ULONG levels = HostDrive(s[reg::kGpioBOutput / 4], s[reg::kGpioBDirection / 4]);
  if (!busB_.SdaLevel((levels >> 1) & 1)) levels &= ~(1u << 1);
  // Bit 1 is bus B's SDA; bit 2 follows the core's receiver data line.
  if (!core_->ReceiverDataIn()) levels &= ~(1u << 2);
  return levels;
}

void EncoderBoard::DriveBuses() {
  auto& s = Storage(0);
  ULONG a = HostDrive(s[reg::kGpioAOutput / 4], s[reg::kGpioADirection / 4]);
  ULONG b = HostDrive(s[reg::kGpioBOutput / 4], s[reg::kGpioBDirection / 4]);
  // Bus A uses bits 22 (SDA) and 21 (SCL); bus B uses bits 1 (SDA) and 0 (SCL). Drive acts only on
  // changed levels, so driving the same lines again is no event.
  busA_.Drive((a >> 22) & 1, (a >> 21) & 1);
  busB_.Drive((b >> 1) & 1, b & 1);
  core_->DriveReceiverPort(b);
}

ULONG EncoderBoard::OnRead(unsigned window, ULONG offset, unsigned width, ULONG stored) {
  if (window != 0) return stored;
  switch (offset) {
    case reg::kIntStatus:
      // The status is answered from status_, not from storage, so it shows bits raised by
      // RaiseStatus.
      return status_;
    case reg::kSysReady:
      // Each read during the countdown answers 0; once it reaches 0 the register reads 1.
      if (sysReadyPending_ > 0) {
        --sysReadyPending_;
        return 0;
      }
      return 1;
    case reg::kGpioAInput:
      return GpioALevels();
    case reg::kGpioBInput:
      return GpioBLevels();
    default:
      return core_->OnRead(offset, stored);
  }
}

void EncoderBoard::OnWrite(unsigned window, ULONG offset, ULONG value, unsigned width, ULONG previous) {
  if (window != 0) return;
  switch (offset) {
    case reg::kIntStatus:
      status_ &= ~value;  // write 1 to clear
      // Storage is kept equal to status_, so Peek shows the cleared status.
      Storage(0)[offset / 4] = status_;
      UpdateLine();
      break;
    case reg::kGpioAOutput:
    case reg::kGpioADirection:
    case reg::kGpioBOutput:
    case reg::kGpioBDirection:
      DriveBuses();
      break;
    case reg::kSysReset:
      // The core comes out of reset some reads after the reset is released.
      if (previous == 0 && value == 1) sysReadyPending_ = sysReadyDelay_;
      core_->OnWrite(offset, value, previous);
      break;
    default:
      core_->OnWrite(offset, value, previous);
      break;
  }
}

void EncoderBoard::SetSysReadyDelay(unsigned reads) {
  std::lock_guard<platform::pci::DeviceLock> l(mu_);
  // The new count applies from the next release of the reset.
  sysReadyDelay_ = reads;
}

}  // namespace platform::board
