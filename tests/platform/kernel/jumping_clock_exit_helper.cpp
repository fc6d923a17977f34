// A host program that runs on the jumping test clock and ends without resetting or
// shutting down the machine, as a tool or probe does: it must exit with its own status.
#include <cstdio>
#include <string_view>

#include "platform/kernel/kernel.h"
#include "platform/kernel/machine.h"

namespace pk = platform::kernel;

int main(int argc, char** argv) {
  // "threaded": the machine's own threads run as well (the main job's case); else the
  // machine stays manual and the clock's thread is the only one.
  if (argc > 1 && std::string_view(argv[1]) == "threaded") pk::SetMode(pk::Mode::Threaded);
  pk::UseJumpingTestClock();
  pk::SetDelayScale(1);
  // The program's thread takes part in the machine: its delay lets the clock jump.
  pk::MachineThreadScope machineThread;
  const ULONGLONG before = KeQueryInterruptTime();
  LARGE_INTEGER delay;
  delay.QuadPart = -10000000;  // one second of machine time
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
  const ULONGLONG moved = KeQueryInterruptTime() - before;
  if (moved < 10000000) {
    std::fprintf(stderr, "the clock moved %llu units, not one second\n", (unsigned long long)moved);
    return 2;
  }
  return 0;
}
