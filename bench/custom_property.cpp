// Custom property requests: a plain per-channel word (id 403) and the sibling mailbox's
// reply (id 996), each through the whole request path (application, I/O control, KS
// dispatch, handler and back) and as the driver's part alone (row lookup and handler).
// Counters: pool allocations and host heap allocations per request.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "driver/core/board_kinds.h"
#include "driver/core/device.h"
#include "driver/hardware/board_state.h"
#include "driver/properties/custom_device.h"
#include "driver/streaming/guids.h"
#include "driver/streaming/pin_context.h"
#include "platform/board/board.h"
#include "platform/kernel/machine.h"
#include "platform/ks/client.h"
#include "platform/ks/harness.h"
#include "platform/pci/host.h"

namespace ks = platform::ks;
namespace pk = platform::kernel;
namespace pci = platform::pci;

// The replaced allocation functions below pair malloc with free; the compiler's check of
// new/delete pairs cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Counts every call to the replaced global operator new below, from any thread; relaxed order is
// enough because only totals taken before and after a benchmark's loop are compared.
std::atomic<uint64_t> g_heapAllocations{0};
}  // namespace

// Each heap allocation is counted, then served by malloc; a zero-byte request asks for one byte so
// it still gets its own non-null pointer, and a failed malloc throws bad_alloc as a replaced
// operator new must.
void* operator new(size_t n) {
  g_heapAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both the plain and the sized delete free with free, matching the malloc above, whichever form
// the compiler calls.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

// The filter's only category: Machine lists filters of this category and needs exactly one.
constexpr GUID kCategory = {0xBE0C0001, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kReference = {0xBE0C0002, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
const ULONG kTag = MakePoolTag("QZVK");

// Gives each opened filter a zeroed context from nonpaged pool holding its device and filter;
// FilterClose frees it with the same tag.
NTSTATUS FilterCreate(PKSFILTER f, PIRP) {
  auto* fc = static_cast<FilterContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(FilterContext), kTag));
  RtlZeroMemory(fc, sizeof(*fc));
  fc->pKsDevice = KsGetDevice(f);
  fc->pKsFilter = f;
  f->Context = fc;
  return STATUS_SUCCESS;
}
NTSTATUS FilterClose(PKSFILTER f, PIRP) {
  ExFreePoolWithTag(f->Context, kTag);
  return STATUS_SUCCESS;
}
const KSFILTER_DISPATCH kFilterDispatch = {FilterCreate, FilterClose, nullptr, nullptr};
// The only property set the filter carries, so every request here reaches the custom device rows.
const KSPROPERTY_SET kSets[] = {CustomDevicePropertySet()};
const KSAUTOMATION_TABLE kTable = {1, sizeof(KSPROPERTY_ITEM), kSets, 0, 0, nullptr, 0, 0, nullptr, nullptr};
const KSFILTER_DESCRIPTOR kFilter = [] {
  KSFILTER_DESCRIPTOR d{};
  d.Dispatch = &kFilterDispatch;
  d.AutomationTable = &kTable;
  d.Version = KSFILTER_DESCRIPTOR_VERSION;
  d.ReferenceGuid = &kReference;
  d.PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX);
  d.CategoriesCount = 1;
  d.Categories = &kCategory;
  return d;
}();

// Start runs the device's own initialization first and stops on its failure, then gives it a
// zeroed board state and its settings before the filter factory appears for the client to open.
NTSTATUS Start(PKSDEVICE device, PIRP irp, PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST) {
  CDevice* d = DeviceOf(device);
  NTSTATUS status = d->Initialize(device, irp, translated);
  if (!NT_SUCCESS(status)) return status;
  d->m_pBoardState = static_cast<BoardState*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(BoardState), kTag));
  RtlZeroMemory(static_cast<PVOID>(d->m_pBoardState), sizeof(BoardState));
  d->m_bHardwareStopped = TRUE;  // no monitor thread: nothing else runs beside the requests
  d->PresetSettings();
  d->LoadSettings();
  return KsCreateFilterFactory(device->FunctionalDeviceObject, &kFilter, nullptr, nullptr, 0, nullptr, nullptr,
                               nullptr);
}
const KSDEVICE_DISPATCH kDispatch = [] {
  KSDEVICE_DISPATCH d{};
  d.Add = CDevice::Add;
  d.Start = Start;
  d.Remove = CDevice::Remove;
  return d;
}();
const KSDEVICE_DESCRIPTOR kDescriptor = {&kDispatch, 0, nullptr};
NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING path) { return KsInitializeDriver(driver, path, &kDescriptor); }

// The one simulated machine all benchmarks share: an encoder board's identity in a PCI slot, the
// driver loaded, its device added and started, and the single filter opened; any failed step
// aborts, since no request could run without it.
struct Machine {
  platform::board::EncoderBoard board;
  pci::ResourceList resources;
  std::unique_ptr<ks::PnpHarness> harness;
  ks::KsClient client;
  HANDLE filter = nullptr;
  CDevice* device = nullptr;
  Machine() {
    PCI_IDENTITY id{};
    BoardKindIdentity(BOARD_KIND_ENCODER, &id);
    board.SetIdentity(platform::board::IdentityFrom(id));
    pci::Slot* slot = pci::PlugIn(board);
    resources = pci::TranslatedResources(*slot);
    harness = std::make_unique<ks::PnpHarness>(Entry);
    size_t index = 0;
    if (harness->Load() != STATUS_SUCCESS || harness->AddDevice(pci::BusData, slot, &index) != STATUS_SUCCESS ||
        harness->StartDevice(index, resources.get(), resources.get()) != STATUS_SUCCESS)
      std::abort();
    device = DeviceOf(harness->Device(index));
    auto list = client.ListFilters(kCategory);
    if (list.size() != 1 || client.OpenFilter(list[0], &filter) != STATUS_SUCCESS) std::abort();
  }
};
// Built on first use and never destroyed; each benchmark calls this before reading its baselines,
// so the machine's setup allocations stay out of the counts.
Machine& M() {
  static Machine* m = new Machine();
  return *m;
}

// Divides the growth of both counters by the iterations; for example 2000 pool allocations over
// 1000 requests give 2 per request.
void Count(benchmark::State& state, uint64_t pool0, uint64_t heap0) {
  double n = (double)state.iterations();
  state.counters["pool_allocs_per_request"] = (double)(pk::PoolAllocationCount() - pool0) / n;
  state.counters["heap_allocs_per_request"] = (double)(g_heapAllocations.load() - heap0) / n;
}

// The whole path for a 4-byte get of id 403; the log is cleared after each request because 403
// logs a line.
void PathGet403(benchmark::State& state) {
  Machine& m = M();
  ULONG v = 0;
  uint64_t pool0 = pk::PoolAllocationCount(), heap0 = g_heapAllocations.load();
  for (auto _ : state) {
    m.client.GetProperty({m.filter}, KSPROPSETID_CustomDevice, 403, &v, 4);
    pk::ClearDebugLog();
    benchmark::DoNotOptimize(v);
  }
  Count(state, pool0, heap0);
}
BENCHMARK(PathGet403);

void PathSet403(benchmark::State& state) {
  Machine& m = M();
  // The same value is set on every iteration, so every request takes the same path.
  ULONG v = 4000000;
  uint64_t pool0 = pk::PoolAllocationCount(), heap0 = g_heapAllocations.load();
  for (auto _ : state) {
    m.client.SetProperty({m.filter}, KSPROPSETID_CustomDevice, 403, &v, 4);
    pk::ClearDebugLog();
  }
  Count(state, pool0, heap0);
}
BENCHMARK(PathSet403);

// A word that logs nothing (id 409): the path alone.
void PathGet409(benchmark::State& state) {
  // Same path as id 403 with no log line, so no clearing is needed between requests.
  Machine& m = M();
  ULONG v = 0;
  uint64_t pool0 = pk::PoolAllocationCount(), heap0 = g_heapAllocations.load();
  for (auto _ : state) {
    m.client.GetProperty({m.filter}, KSPROPSETID_CustomDevice, 409, &v, 4);
    benchmark::DoNotOptimize(v);
  }
  Count(state, pool0, heap0);
}
BENCHMARK(PathGet409);

// Sends one fixed 74-byte request through id 995, before any timing, so the 996 gets that follow
// have a reply pending.
void EchoPending(Machine& m) {
  UCHAR req[74] = {1, 0x80};
  req[8] = 10;
  m.client.SetProperty({m.filter}, KSPROPSETID_CustomDevice, 995, req, sizeof(req));
}

void PathGet996(benchmark::State& state) {
  Machine& m = M();
  EchoPending(m);
  UCHAR reply[32] = {};
  uint64_t pool0 = pk::PoolAllocationCount(), heap0 = g_heapAllocations.load();
  for (auto _ : state) {
    m.client.GetProperty({m.filter}, KSPROPSETID_CustomDevice, 996, reply, sizeof(reply));
    pk::ClearDebugLog();  // the reply logs a line; keep the log from growing
    benchmark::DoNotOptimize(reply);
  }
  Count(state, pool0, heap0);
}
BENCHMARK(PathGet996);

// The driver's part alone: the request context as the dispatch builds it, then the scope
// check, the row's rule or handler.
template <bool Get, ULONG Id>
void Driver(benchmark::State& state) {
  Machine& m = M();
  // Id is a template argument, so only the 996 instance sends the pending request.
  if (Id == 996) EchoPending(m);
  IRP irp{};
  KSPROPERTY p = {KSPROPSETID_CustomDevice, Id, Get ? KSPROPERTY_TYPE_GET : KSPROPERTY_TYPE_SET};
  // 32 bytes hold both the 4-byte words and the 32-byte reply.
  alignas(8) UCHAR data[32] = {};
  FilterContext fc{};
  uint64_t pool0 = pk::PoolAllocationCount(), heap0 = g_heapAllocations.load();
  for (auto _ : state) {
    // The request is rebuilt each iteration and its row looked up anew, so the lookup is timed as
    // the dispatch would do it per request.
    CustomRequest r{};
    r.irp = &irp;
    r.property = &p;
    r.data = data;
    r.dataLength = sizeof(data);
    r.row = FindCustomPropertyRow(Id);
    r.device = m.device;
    r.context = &fc;
    r.get = Get;
    NTSTATUS s = RunCustomRequest(r);
    if (Id != 409) pk::ClearDebugLog();  // 403 and 996 log a line per request
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(data);
  }
  Count(state, pool0, heap0);
}
// Gets and sets of 409 and 403, and only the get of 996, whose reply is read-only here.
BENCHMARK_TEMPLATE(Driver, true, 409);
BENCHMARK_TEMPLATE(Driver, false, 409);
BENCHMARK_TEMPLATE(Driver, true, 403);
BENCHMARK_TEMPLATE(Driver, false, 403);
BENCHMARK_TEMPLATE(Driver, true, 996);

}  // namespace

BENCHMARK_MAIN();
