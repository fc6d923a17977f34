// The application's view of the devices: their interfaces by category.
#include "platform/ks/client.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/ks/ks_internal.h"
#include "platform/ks/ks_objects.h"

namespace platform::ks {
namespace {

// "\\?\ks#device<n>#{category}\<reference>", n the board's host instance.
std::u16string LinkOf(PKSDEVICE device, const GUID& category, const std::u16string& reference) {
  // The host instance is the board's index, so the second board added gives "\\?\ks#device1#"
  // before the category text, and the reference string follows a backslash only when there is one.
  std::string head = "\\\\?\\ks#device" + std::to_string(device->FunctionalDeviceObject->HostInstance) + "#";
  // Every character of head is ASCII, so copying each byte into a char16_t keeps the same text.
  std::u16string link(head.begin(), head.end());
  link += GuidText16(category);
  if (!reference.empty()) link += u"\\" + reference;
  return link;
}

// Reverses GuidText. A 38-character "{8-4-4-4-12}" text gives its GUID. Anything else, such as a
// reference string a driver passed as plain text, gives GUID_NULL.
GUID ParseGuid(const std::u16string& text) {
  GUID g = GUID_NULL;
  if (text.size() != 38 || text[0] != u'{') return g;
  std::string s(text.begin(), text.end());
  unsigned d1, d2, d3, b[8];
  // All eleven fields must convert. %x takes hex digits of either case, so lowercase texts parse
  // as well as GuidText's uppercase output.
  if (std::sscanf(s.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                  &b[4], &b[5], &b[6], &b[7]) != 11)
    return g;
  g.Data1 = d1;
  // Each field was read into a full unsigned; the width limits in the format keep the %4x and %2x
  // values within the narrower types.
  g.Data2 = (USHORT)d2;
  g.Data3 = (USHORT)d3;
  for (int i = 0; i < 8; i++) g.Data4[i] = (UCHAR)b[i];
  return g;
}

}  // namespace

// The registry lock is held across the whole walk, so no device or factory is added or dropped
// partway through. A factory yields one listing for each of its category entries equal to
// Category, so a descriptor naming the category twice is listed twice.
std::vector<FilterListing> KsClient::ListFilters(const GUID& Category) const {
  detail::Registry& r = detail::TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  std::vector<FilterListing> list;
  for (auto& [device, host] : detail::DevicesInOrder(r)) {
    // Devices not yet started, or stopped or surprise-removed, have their interfaces disabled and
    // are left out.
    if (!host->InterfacesEnabled) continue;
    for (const auto& f : host->Factories) {
      for (const GUID& c : f->Categories) {
        if (c != Category) continue;
        // The reference GUID is recovered from the reference string, so it is GUID_NULL whenever
        // that string is not GUID text.
        list.push_back(FilterListing{LinkOf(device, c, f->ReferenceString), c, ParseGuid(f->ReferenceString),
                                     f->ReferenceString, device, f->Public.FilterDescriptor});
      }
    }
  }
  return list;
}

// Gives one listing per pinless record of the category. The symbolic link has no reference part,
// since a pinless declaration carries no reference string.
std::vector<PinlessListing> KsClient::ListPinlessFilters(const GUID& Category) const {
  detail::Registry& r = detail::TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  std::vector<PinlessListing> list;
  for (auto& [device, host] : detail::DevicesInOrder(r)) {
    if (!host->InterfacesEnabled) continue;
    for (const PinlessRecord& p : host->Pinless) {
      if (p.Category != Category) continue;
      PinlessListing l{LinkOf(device, Category, u""), Category, device, {}, {}};
      // PinDirections and Mediums are filled in step, so index i of each describes the record's
      // pin i.
      for (const PinlessPin& pin : p.Pins) {
        l.PinDirections.push_back(pin.Output ? TRUE : FALSE);
        l.Mediums.push_back(pin.Medium);
      }
      list.push_back(l);
    }
  }
  return list;
}

// ---- Handles --------------------------------------------------------------------------

namespace {

// Records what a handle stands for; the kind decides which detail type object is cast back to.
struct HandleEntry {
  detail::ObjectKind kind;
  void* object;
};
std::mutex g_handlesLock;
std::map<HANDLE, HandleEntry> g_handles;
// Pre-incremented by 4 before each use, so the first handle is 0x1004 and the next 0x1008. Values
// are never reused and never null.
uintptr_t g_nextHandle = 0x1000;

HANDLE NewHandle(detail::ObjectKind kind, void* object) {
  std::lock_guard<std::mutex> hold(g_handlesLock);
  HANDLE h = reinterpret_cast<HANDLE>(g_nextHandle += 4);
  g_handles[h] = HandleEntry{kind, object};
  return h;
}

// Copies the entry out under the lock. Returns false for a handle never issued or already closed.
bool Lookup(HANDLE h, HandleEntry* entry) {
  std::lock_guard<std::mutex> hold(g_handlesLock);
  auto it = g_handles.find(h);
  if (it == g_handles.end()) return false;
  *entry = it->second;
  return true;
}

// Gives null both for unknown handles and for filter handles, so pin operations on a filter handle
// fail as invalid.
detail::PinObject* PinHandle(HANDLE h) {
  HandleEntry e;
  return Lookup(h, &e) && e.kind == detail::ObjectKind::Pin ? static_cast<detail::PinObject*>(e.object) : nullptr;
}

detail::FilterObject* FilterHandle(HANDLE h) {
  HandleEntry e;
  return Lookup(h, &e) && e.kind == detail::ObjectKind::Filter ? static_cast<detail::FilterObject*>(e.object) : nullptr;
}

// Maps statuses to Win32 codes for SynchronousDeviceControl; any status not listed becomes
// kErrorGenFailure.
ULONG Win32ErrorOf(NTSTATUS status) {
  switch (status) {
    case STATUS_BUFFER_OVERFLOW:
      return kErrorMoreData;
    case STATUS_BUFFER_TOO_SMALL:
      return kErrorInsufficientBuffer;
    case STATUS_NOT_FOUND:
      return kErrorNotFound;
    case STATUS_PROPSET_NOT_FOUND:
      return kErrorSetNotFound;
    case STATUS_INVALID_PARAMETER:
      return kErrorInvalidParameter;
    case STATUS_NOT_SUPPORTED:
      return kErrorNotSupported;
    case STATUS_INVALID_HANDLE:
      return kErrorInvalidHandle;
    case STATUS_NO_MATCH:
      return kErrorNoMatch;
    case STATUS_INVALID_BUFFER_SIZE:
      return kErrorBadLength;
    case STATUS_DEVICE_NOT_READY:
      return kErrorNotReady;
    case STATUS_DEVICE_REMOVED:
      return kErrorDeviceRemoved;
    default:
      return kErrorGenFailure;
  }
}

}  // namespace

// Close erases each handle it finds from open_, so every pass of the loop shortens the list.
KsClient::~KsClient() {
  // Pins were opened after their filters: closing in reverse closes pins first.
  while (!open_.empty()) Close(open_.back());
}

NTSTATUS KsClient::OpenFilter(const FilterListing& Listing, HANDLE* Filter) {
  if (!Filter) return STATUS_INVALID_PARAMETER;
  const KSFILTER_DESCRIPTOR* descriptor = nullptr;
  {
    // The braces release the registry lock before detail::OpenFilter, so the filter's Create does
    // not run under it.
    detail::Registry& r = detail::TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    auto it = r.devices.find(Listing.Device);
    // A device whose Start has not completed (or failed) has no enabled interface to open.
    if (it == r.devices.end() || !it->second->InterfacesEnabled) return STATUS_OBJECT_NAME_NOT_FOUND;
    // The loops do not stop at a match; if several factories matched, the last one's descriptor
    // would be used.
    for (const auto& f : it->second->Factories) {
      for (const GUID& c : f->Categories)
        if (c == Listing.Category && f->ReferenceString == Listing.ReferenceString)
          descriptor = f->Public.FilterDescriptor;
    }
  }
  // A factory deleted or forgotten at a stop since the listing was taken leaves descriptor null.
  if (!descriptor) return STATUS_OBJECT_NAME_NOT_FOUND;
  detail::FilterObject* f = nullptr;
  NTSTATUS status = detail::OpenFilter(Listing.Device, descriptor, &f);
  if (!NT_SUCCESS(status)) return status;
  *Filter = NewHandle(detail::ObjectKind::Filter, f);
  // Recording handles in opening order is what lets the destructor close pins before their
  // filters.
  open_.push_back(*Filter);
  return STATUS_SUCCESS;
}

NTSTATUS KsClient::Close(HANDLE Object) {
  HandleEntry e;
  // The handle is looked up before anything is erased, so an unknown handle changes nothing.
  if (!Lookup(Object, &e)) return STATUS_INVALID_HANDLE;
  {
    std::lock_guard<std::mutex> hold(g_handlesLock);
    // Erased before the object is closed, so the handle is gone even when the close below reports
    // failure.
    g_handles.erase(Object);
  }
  open_.erase(std::remove(open_.begin(), open_.end(), Object), open_.end());
  if (e.kind == detail::ObjectKind::Pin) return detail::ClosePin(static_cast<detail::PinObject*>(e.object));
  return detail::CloseFilter(static_cast<detail::FilterObject*>(e.object));
}

NTSTATUS KsClient::CreatePin(HANDLE Filter, ULONG PinId, const KSDATAFORMAT* Format, HANDLE* Pin) {
  detail::FilterObject* f = FilterHandle(Filter);
  // A null Pin is reported as an invalid handle, not an invalid parameter.
  if (!f || !Pin) return STATUS_INVALID_HANDLE;
  if (!Format) return STATUS_INVALID_PARAMETER;
  detail::PinObject* p = nullptr;
  // The format's length comes from its own FormatSize, so specifier bytes past KSDATAFORMAT go
  // with it.
  NTSTATUS status = detail::CreatePin(f, PinId, Format, Format->FormatSize, &p);
  if (!NT_SUCCESS(status)) return status;
  *Pin = NewHandle(detail::ObjectKind::Pin, p);
  open_.push_back(*Pin);
  return STATUS_SUCCESS;
}

NTSTATUS KsClient::Property(const PropertyTarget& Target, const GUID& Set, ULONG Id, ULONG Flags, const void* Extra,
                            ULONG ExtraLength, void* Data, ULONG DataLength, ULONG* Returned) {
  // Starts as a plain KSPROPERTY; a node target replaces it with a KSP_NODE. Extra is appended
  // after either, so a node request with 8 extra bytes is sizeof(KSP_NODE) + 8 long.
  std::vector<uint8_t> request(sizeof(KSPROPERTY));
  KSPROPERTY p{Set, Id, Flags};
  if (Target.NodeId != (ULONG)-1) {
    // The topology flag marks that a node id follows the identifier.
    p.Flags |= KSPROPERTY_TYPE_TOPOLOGY;
    KSP_NODE n{p, Target.NodeId, 0};
    request.resize(sizeof(n));
    std::memcpy(request.data(), &n, sizeof(n));
  } else {
    std::memcpy(request.data(), &p, sizeof(p));
  }
  if (ExtraLength) request.insert(request.end(), (const uint8_t*)Extra, (const uint8_t*)Extra + ExtraLength);
  ULONG returned = 0;
  // Goes through this client's own DeviceIoControl, so the target must be a handle in this handle
  // table.
  NTSTATUS status = DeviceIoControl(Target.Object, IOCTL_KS_PROPERTY, request.data(), (ULONG)request.size(), Data,
                                    DataLength, &returned);
  // Returned is written whatever the status, with the count the call reported.
  if (Returned) *Returned = returned;
  return status;
}

NTSTATUS KsClient::GetProperty(const PropertyTarget& Target, const GUID& Set, ULONG Id, void* Data, ULONG DataLength,
                               ULONG* Returned) {
  return Property(Target, Set, Id, KSPROPERTY_TYPE_GET, nullptr, 0, Data, DataLength, Returned);
}

NTSTATUS KsClient::SetProperty(const PropertyTarget& Target, const GUID& Set, ULONG Id, const void* Data,
                               ULONG DataLength) {
  // The property value travels in the output buffer slot for SET as for GET, so the const is
  // dropped to pass it there.
  return Property(Target, Set, Id, KSPROPERTY_TYPE_SET, nullptr, 0, const_cast<void*>(Data), DataLength, nullptr);
}

NTSTATUS KsClient::DeviceIoControl(HANDLE Object, ULONG IoControlCode, const void* Input, ULONG InputLength,
                                   void* Output, ULONG OutputLength, ULONG* Returned) {
  ULONG returned = 0;
  // Cleared first so that each early failure below reports zero bytes.
  if (Returned) *Returned = 0;
  HandleEntry e;
  if (!Lookup(Object, &e)) return STATUS_INVALID_HANDLE;
  if (IoControlCode != IOCTL_KS_PROPERTY) return STATUS_INVALID_DEVICE_REQUEST;
  detail::PinObject* pin = e.kind == detail::ObjectKind::Pin ? static_cast<detail::PinObject*>(e.object) : nullptr;
  // A pin's requests carry its filter too; a filter handle goes with a null pin.
  detail::FilterObject* filter = pin ? pin->Filter : static_cast<detail::FilterObject*>(e.object);
  NTSTATUS status = detail::PropertyRequest(filter, pin, Input, InputLength, Output, OutputLength, &returned);
  if (Returned) *Returned = returned;
  return status;
}

LONG KsClient::SynchronousDeviceControl(HANDLE Object, ULONG IoControlCode, const void* Input, ULONG InputLength,
                                        void* Output, ULONG OutputLength, ULONG* BytesReturned) {
  ULONG returned = 0;
  NTSTATUS status = DeviceIoControl(Object, IoControlCode, Input, InputLength, Output, OutputLength, &returned);
  // A size query fails with STATUS_BUFFER_OVERFLOW yet still reports the needed size; every other
  // failure reports zero.
  if (BytesReturned) *BytesReturned = (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) ? returned : 0;
  // Only STATUS_SUCCESS gives kSOk. STATUS_BUFFER_OVERFLOW maps to 234, which HResultFromWin32
  // turns into 0x800700EA.
  if (status == STATUS_SUCCESS) return kSOk;
  return HResultFromWin32(Win32ErrorOf(status));
}

NTSTATUS KsClient::Intersect(HANDLE Filter, ULONG PinId, const std::vector<const KSDATARANGE*>& Ranges,
                             std::vector<uint8_t>* Format) {
  if (!Format) return STATUS_INVALID_PARAMETER;
  // The extra bytes form the rest of a KSP_PIN followed by a multiple item. First come PinId and a
  // zero reserved ULONG, then the KSMULTIPLE_ITEM header, then each range.
  std::vector<uint8_t> extra(sizeof(ULONG) * 2 + sizeof(KSMULTIPLE_ITEM));
  KSMULTIPLE_ITEM head{sizeof(KSMULTIPLE_ITEM), (ULONG)Ranges.size()};
  for (const KSDATARANGE* r : Ranges) {
    size_t at = extra.size();
    // Each range is zero-padded to a multiple of 8 bytes: FormatSize 70 takes 72 bytes, and 64
    // takes 64.
    extra.resize(at + ((r->FormatSize + 7) & ~7u), 0);
    std::memcpy(extra.data() + at, r, r->FormatSize);
  }
  // The header's Size counts itself and the padded ranges, not the two ULONGs before it. One range
  // of FormatSize 72 gives an 88-byte buffer and a Size of 80.
  head.Size = (ULONG)(extra.size() - sizeof(ULONG) * 2);
  std::memcpy(extra.data(), &PinId, sizeof(ULONG));
  std::memcpy(extra.data() + sizeof(ULONG) * 2, &head, sizeof(head));
  ULONG size = 0;
  // The first call passes no output buffer; it only learns the size of the result.
  NTSTATUS status = Property(PropertyTarget{Filter}, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION,
                             KSPROPERTY_TYPE_GET, extra.data(), (ULONG)extra.size(), nullptr, 0, &size);
  // Any status other than the overflow means no size was learned, and a plain success is turned
  // into STATUS_UNSUCCESSFUL.
  if (status != STATUS_BUFFER_OVERFLOW) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  Format->assign(size, 0);
  ULONG got = 0;
  status = Property(PropertyTarget{Filter}, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET,
                    extra.data(), (ULONG)extra.size(), Format->data(), size, &got);
  // Trimmed to what the second call actually wrote, which may be less than the size first
  // reported.
  if (NT_SUCCESS(status)) Format->resize(got);
  return status;
}

NTSTATUS KsClient::SetMasterClock(HANDLE Pin, ReferenceClock* Clock) {
  // A null Clock sends a null handle; the property value is the handle itself.
  HANDLE h = Clock ? Clock->Handle() : nullptr;
  return SetProperty(PropertyTarget{Pin}, KSPROPSETID_Stream, KSPROPERTY_STREAM_MASTERCLOCK, &h, sizeof(h));
}

NTSTATUS KsClient::SetState(HANDLE Pin, KSSTATE State) {
  return SetProperty(PropertyTarget{Pin}, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, &State, sizeof(State));
}

NTSTATUS KsClient::GetState(HANDLE Pin, KSSTATE* State) {
  return GetProperty(PropertyTarget{Pin}, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, State, sizeof(*State));
}

NTSTATUS KsClient::SetDataFormat(HANDLE Pin, const KSDATAFORMAT* Format) {
  if (!Format) return STATUS_INVALID_PARAMETER;
  return SetProperty(PropertyTarget{Pin}, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, Format,
                     Format->FormatSize);
}

NTSTATUS KsClient::AllocatorFraming(HANDLE Pin, KSALLOCATOR_FRAMING_EX* Framing) {
  return GetProperty(PropertyTarget{Pin}, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX, Framing,
                     sizeof(*Framing));
}

NTSTATUS KsClient::Submit(HANDLE Pin, PVOID Data, ULONG FrameExtent, uint64_t Tag, PRKEVENT Completion) {
  // Unknown handles and filter handles are both refused.
  detail::PinObject* p = PinHandle(Pin);
  if (!p) return STATUS_INVALID_HANDLE;
  return detail::SubmitFrame(p, Data, FrameExtent, Tag, Completion);
}

bool KsClient::Collect(HANDLE Pin, CompletedFrame* Frame, int TimeoutMs) {
  detail::PinObject* p = PinHandle(Pin);
  // Short-circuiting means TakeCompleted is not reached for a bad handle or a null Frame.
  return p && Frame && detail::TakeCompleted(p, Frame, TimeoutMs);
}

void KsClient::WaitProcessingIdle(HANDLE Pin) {
  // Returns at once when the handle is not a pin.
  if (detail::PinObject* p = PinHandle(Pin)) detail::WaitProcessingIdle(p);
}

uint64_t KsClient::ProcessingThreadWakes(HANDLE Pin) {
  detail::PinObject* p = PinHandle(Pin);
  return p ? detail::ProcessingThreadWakes(p) : 0;
}

}  // namespace platform::ks
