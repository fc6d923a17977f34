// Property requests: the generic dispatch over an object's automation table and the
// built-in sets, with its checks before any handler runs.
#include <algorithm>
#include <cstring>

#include "platform/ks/ks_objects.h"
#include "platform/ks/pnp_state.h"

namespace platform::ks::detail {
namespace {

// Only these four bits make up a request's type. TOPOLOGY is stripped before the type is taken,
// and DEFAULTVALUES may sit beside the type without being counted in it.
constexpr ULONG kTypeMask =
    KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_SETSUPPORT;

// Rounds up to the next multiple of 8: 13 gives (13 + 7) & ~7 = 16, 16 stays 16, and 0 stays 0.
ULONG Align8(ULONG n) { return (n + 7) & ~7u; }

// Indexes with the stride the descriptor declares, so a descriptor larger than KSPIN_DESCRIPTOR_EX
// is still walked correctly; a zero size means the struct's own size. The id is not bounded here,
// so callers check it against PinDescriptorsCount first.
const KSPIN_DESCRIPTOR_EX* PinDescriptorAt(const KSFILTER_DESCRIPTOR* d, ULONG id) {
  ULONG stride = d->PinDescriptorSize ? d->PinDescriptorSize : (ULONG)sizeof(KSPIN_DESCRIPTOR_EX);
  return reinterpret_cast<const KSPIN_DESCRIPTOR_EX*>(reinterpret_cast<const uint8_t*>(d->PinDescriptors) +
                                                      (size_t)stride * id);
}

// Same stride rule for nodes. Both callers bound the id by NodeDescriptorsCount before calling.
const KSNODE_DESCRIPTOR* NodeDescriptorAt(const KSFILTER_DESCRIPTOR* d, ULONG id) {
  ULONG stride = d->NodeDescriptorSize ? d->NodeDescriptorSize : (ULONG)sizeof(KSNODE_DESCRIPTOR);
  return reinterpret_cast<const KSNODE_DESCRIPTOR*>(reinterpret_cast<const uint8_t*>(d->NodeDescriptors) +
                                                    (size_t)stride * id);
}

// GUID_NULL on either side is a wildcard, so a null format in the caller's range matches any of
// the pin's, and a null in the pin's range matches any of the caller's.
bool GuidMatches(const GUID& a, const GUID& b) { return a == GUID_NULL || b == GUID_NULL || a == b; }

// What a built-in item does with a request that passed the generic checks.
struct Call {
  FilterObject* filter;
  PinObject* pin;
  PIRP irp;
  // input is the captured copy of the request, starting with its KSPROPERTY (a KSP_PIN for the Pin
  // set). data is the captured value buffer of dataLength bytes, and it is null when that length
  // is zero.
  const uint8_t* input;
  ULONG inputLength;
  uint8_t* data;
  ULONG dataLength;
  bool set;
};
// A handler reports the size of its answer through c.irp->IoStatus.Information and its outcome
// through the returned status.
typedef NTSTATUS (*BuiltIn)(Call& c);

struct BuiltInItem {
  const GUID* set;
  ULONG id;
  // PropertyRequest checks minProperty and minData before any handler runs. A handler may
  // therefore read a whole KSP_PIN, or write minData bytes, without checking again.
  ULONG minProperty;
  ULONG minData;
  // A null get or put makes that request type answer STATUS_NOT_FOUND.
  BuiltIn get;
  BuiltIn put;
  bool forPin;  // a pin's set (Connection, Stream); otherwise a filter's (Pin, Topology)
};

// A variable-sized answer: the size alone for an empty buffer, too small for a short one.
NTSTATUS SizedAnswer(Call& c, ULONG needed, const std::vector<uint8_t>& bytes) {
  // Information carries the needed size in every case, so a caller probing with an empty buffer
  // learns how much to allocate.
  c.irp->IoStatus.Information = needed;
  // PropertyRequest hands back BUFFER_OVERFLOW with Returned set to the needed size. A short
  // buffer that is not empty gets TOO_SMALL, and Returned stays 0.
  if (c.dataLength == 0) return STATUS_BUFFER_OVERFLOW;
  if (c.dataLength < needed) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(c.data, bytes.data(), needed);
  return STATUS_SUCCESS;
}

// A KSMULTIPLE_ITEM of Count items, each padded to Stride (or to 8 when Stride is 0).
NTSTATUS MultipleItem(Call& c, const std::vector<std::pair<const void*, ULONG>>& items, bool align) {
  // Room for the header is reserved first; the header is filled at the end, once the total size
  // and count are known.
  std::vector<uint8_t> out(sizeof(KSMULTIPLE_ITEM));
  for (const auto& [p, n] : items) {
    size_t at = out.size();
    // With align set, a 20-byte item takes 24 bytes, and resize zero-fills the 4 padding bytes.
    // The padding is added after the last item too.
    out.resize(at + (align ? Align8(n) : n), 0);
    std::memcpy(out.data() + at, p, n);
  }
  // Size counts the header: two 20-byte aligned items give 8 + 24 + 24 = 56, with Count 2.
  KSMULTIPLE_ITEM head{(ULONG)out.size(), (ULONG)items.size()};
  std::memcpy(out.data(), &head, sizeof(head));
  return SizedAnswer(c, (ULONG)out.size(), out);
}

// Reads PinId from the captured KSP_PIN, which the item's minProperty guarantees is whole. It
// returns null when there is no descriptor, no pin array, or the id is out of range; callers turn
// that into STATUS_INVALID_PARAMETER.
const KSPIN_DESCRIPTOR_EX* RequestedPin(Call& c) {
  const KSFILTER_DESCRIPTOR* d = c.filter->Public.Descriptor;
  ULONG id = reinterpret_cast<const KSP_PIN*>(c.input)->PinId;
  if (!d || !d->PinDescriptors || id >= d->PinDescriptorsCount) return nullptr;
  return PinDescriptorAt(d, id);
}

NTSTATUS PinCTypes(Call& c) {
  // A filter without a descriptor reports zero pin types. The item's minData guarantees room for
  // the 4 bytes.
  ULONG n = c.filter->Public.Descriptor ? c.filter->Public.Descriptor->PinDescriptorsCount : 0;
  std::memcpy(c.data, &n, sizeof(n));
  return STATUS_SUCCESS;
}

NTSTATUS PinCInstances(Call& c) {
  const KSPIN_DESCRIPTOR_EX* pd = RequestedPin(c);
  if (!pd) return STATUS_INVALID_PARAMETER;
  ULONG id = reinterpret_cast<const KSP_PIN*>(c.input)->PinId;
  // PossibleCount comes from the descriptor. CurrentCount counts this filter's live pins with the
  // same Id: of three pins, two with Id 1, a query for pin 1 gives 2.
  KSPIN_CINSTANCES v{pd->InstancesPossible, (ULONG)std::count_if(c.filter->Pins.begin(), c.filter->Pins.end(),
                                                                 [&](PinObject* p) { return p->Public.Id == id; })};
  std::memcpy(c.data, &v, sizeof(v));
  return STATUS_SUCCESS;
}

// Shared by the single-ULONG pin fields; pick chooses the field, and the enum fields are cast to
// ULONG.
NTSTATUS PinULong(Call& c, ULONG (*pick)(const KSPIN_DESCRIPTOR_EX*)) {
  const KSPIN_DESCRIPTOR_EX* pd = RequestedPin(c);
  if (!pd) return STATUS_INVALID_PARAMETER;
  ULONG v = pick(pd);
  std::memcpy(c.data, &v, sizeof(v));
  return STATUS_SUCCESS;
}
NTSTATUS PinDataFlow(Call& c) {
  return PinULong(c, [](const KSPIN_DESCRIPTOR_EX* p) { return (ULONG)p->PinDescriptor.DataFlow; });
}
NTSTATUS PinCommunication(Call& c) {
  return PinULong(c, [](const KSPIN_DESCRIPTOR_EX* p) { return (ULONG)p->PinDescriptor.Communication; });
}
NTSTATUS PinNecessary(Call& c) {
  return PinULong(c, [](const KSPIN_DESCRIPTOR_EX* p) { return p->InstancesNecessary; });
}

NTSTATUS PinCategory(Call& c) {
  const KSPIN_DESCRIPTOR_EX* pd = RequestedPin(c);
  if (!pd) return STATUS_INVALID_PARAMETER;
  // A pin with no category answers STATUS_NOT_FOUND rather than a null GUID.
  if (!pd->PinDescriptor.Category) return STATUS_NOT_FOUND;
  std::memcpy(c.data, pd->PinDescriptor.Category, sizeof(GUID));
  return STATUS_SUCCESS;
}

NTSTATUS PinDataRanges(Call& c) {
  const KSPIN_DESCRIPTOR_EX* pd = RequestedPin(c);
  if (!pd) return STATUS_INVALID_PARAMETER;
  std::vector<std::pair<const void*, ULONG>> items;
  // Each range is taken with its own FormatSize and padded to 8 bytes, since the list is built
  // with align set.
  for (ULONG i = 0; pd->PinDescriptor.DataRanges && i < pd->PinDescriptor.DataRangesCount; i++)
    items.push_back({pd->PinDescriptor.DataRanges[i], pd->PinDescriptor.DataRanges[i]->FormatSize});
  return MultipleItem(c, items, true);
}

NTSTATUS PinMediums(Call& c) {
  const KSPIN_DESCRIPTOR_EX* pd = RequestedPin(c);
  if (!pd) return STATUS_INVALID_PARAMETER;
  std::vector<std::pair<const void*, ULONG>> items;
  // Mediums and interfaces are fixed-size entries, so they are packed without padding.
  for (ULONG i = 0; pd->PinDescriptor.Mediums && i < pd->PinDescriptor.MediumsCount; i++)
    items.push_back({&pd->PinDescriptor.Mediums[i], (ULONG)sizeof(KSPIN_MEDIUM)});
  return MultipleItem(c, items, false);
}

NTSTATUS PinInterfaces(Call& c) {
  const KSPIN_DESCRIPTOR_EX* pd = RequestedPin(c);
  if (!pd) return STATUS_INVALID_PARAMETER;
  // No interfaces listed: the standard streaming interface.
  static const KSPIN_INTERFACE kStandard = {
      {0x1A8766A0, 0x62CE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}}, 0, 0};
  std::vector<std::pair<const void*, ULONG>> items;
  for (ULONG i = 0; pd->PinDescriptor.Interfaces && i < pd->PinDescriptor.InterfacesCount; i++)
    items.push_back({&pd->PinDescriptor.Interfaces[i], (ULONG)sizeof(KSPIN_INTERFACE)});
  // The fallback entry is used only when the pin lists no interface, and still goes out as a list
  // with Count 1.
  if (items.empty()) items.push_back({&kStandard, (ULONG)sizeof(KSPIN_INTERFACE)});
  return MultipleItem(c, items, false);
}

// The caller's ranges (a KSMULTIPLE_ITEM after the KSP_PIN), each against the pin's
// ranges in order; the first answer other than "no match" ends the query.
NTSTATUS PinDataIntersection(Call& c) {
  const KSPIN_DESCRIPTOR_EX* pd = RequestedPin(c);
  if (!pd) return STATUS_INVALID_PARAMETER;
  // Checked again here before the header is read at its offset past the KSP_PIN.
  if (c.inputLength < sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM)) return STATUS_INVALID_BUFFER_SIZE;
  KSMULTIPLE_ITEM head;
  std::memcpy(&head, c.input + sizeof(KSP_PIN), sizeof(head));
  // room is the number of bytes after the KSP_PIN. The list's declared Size must fit within them
  // and cover at least its own header.
  ULONG room = c.inputLength - (ULONG)sizeof(KSP_PIN);
  if (head.Size < sizeof(KSMULTIPLE_ITEM) || head.Size > room) return STATUS_INVALID_PARAMETER;
  // Every caller range must lie inside the list before any is looked at.
  std::vector<PKSDATARANGE> ranges;
  ULONG at = sizeof(KSMULTIPLE_ITEM);
  for (ULONG i = 0; i < head.Count; i++) {
    // At least a whole KSDATARANGE must remain before its FormatSize is read.
    if (head.Size - at < sizeof(KSDATARANGE)) return STATUS_INVALID_PARAMETER;
    auto* r = reinterpret_cast<PKSDATARANGE>(const_cast<uint8_t*>(c.input + sizeof(KSP_PIN) + at));
    ULONG size = r->FormatSize;
    if (size < sizeof(KSDATARANGE) || size > head.Size - at) return STATUS_INVALID_PARAMETER;
    ranges.push_back(r);
    // Steps by the padded size, clamped to what is left. With Size 92, ranges of 40 and 44 bytes:
    // at goes from 8 to 48, then 48 + min(48, 44) = 92. A third range would be refused by the
    // check above.
    at += std::min(Align8(size), head.Size - at);
  }
  // The handler gets the KSP_PIN inside the captured copy, not the caller's buffer.
  auto* pinRequest = reinterpret_cast<PKSP_PIN>(const_cast<uint8_t*>(c.input));
  for (PKSDATARANGE caller : ranges) {
    for (ULONG i = 0; pd->PinDescriptor.DataRanges && i < pd->PinDescriptor.DataRangesCount; i++) {
      PKSDATARANGE mine = pd->PinDescriptor.DataRanges[i];
      // The GUIDs are compared before any handler runs, so a pair that cannot match never reaches
      // it. An empty caller list skips straight to STATUS_NO_MATCH.
      if (!GuidMatches(caller->MajorFormat, mine->MajorFormat) || !GuidMatches(caller->SubFormat, mine->SubFormat) ||
          !GuidMatches(caller->Specifier, mine->Specifier))
        continue;
      ULONG size = 0;
      NTSTATUS status;
      // The handler sees the caller's buffer size, reports the size it needs or wrote in size, and
      // its status decides the outcome.
      if (pd->IntersectHandler) {
        status = pd->IntersectHandler(&c.filter->Public, c.irp, pinRequest, caller, mine, c.dataLength, c.data, &size);
      } else {
        // Without a handler the pin's own range is the format.
        size = mine->FormatSize;
        if (c.dataLength == 0) {
          status = STATUS_BUFFER_OVERFLOW;
        } else if (c.dataLength < size) {
          status = STATUS_BUFFER_TOO_SMALL;
        } else {
          std::memcpy(c.data, mine, size);
          status = STATUS_SUCCESS;
        }
      }
      // Only NO_MATCH moves on: first to the pin's next range, then to the caller's next range.
      // Success, overflow or any error ends the search, with size as Information.
      if (status == STATUS_NO_MATCH) continue;
      c.irp->IoStatus.Information = size;
      return status;
    }
  }
  return STATUS_NO_MATCH;
}

NTSTATUS TopologyCategories(Call& c) {
  const KSFILTER_DESCRIPTOR* d = c.filter->Public.Descriptor;
  std::vector<std::pair<const void*, ULONG>> items;
  // Each category GUID is one item. A filter with none answers a list of Count 0 whose Size is the
  // header alone.
  for (ULONG i = 0; d->Categories && i < d->CategoriesCount; i++) items.push_back({&d->Categories[i], sizeof(GUID)});
  return MultipleItem(c, items, false);
}

NTSTATUS TopologyNodes(Call& c) {
  const KSFILTER_DESCRIPTOR* d = c.filter->Public.Descriptor;
  std::vector<std::pair<const void*, ULONG>> items;
  for (ULONG i = 0; d->NodeDescriptors && i < d->NodeDescriptorsCount; i++) {
    const GUID* type = NodeDescriptorAt(d, i)->Type;
    // A node without a type is listed as GUID_NULL, so each node id stays equal to its position in
    // the list.
    items.push_back({type ? type : &GUID_NULL, sizeof(GUID)});
  }
  return MultipleItem(c, items, false);
}

NTSTATUS TopologyConnections(Call& c) {
  const KSFILTER_DESCRIPTOR* d = c.filter->Public.Descriptor;
  std::vector<std::pair<const void*, ULONG>> items;
  for (ULONG i = 0; d->Connections && i < d->ConnectionsCount; i++)
    items.push_back({&d->Connections[i], sizeof(KSTOPOLOGY_CONNECTION)});
  return MultipleItem(c, items, false);
}

NTSTATUS ConnectionStateGet(Call& c) {
  // Answers the state stored on the public pin.
  KSSTATE s = c.pin->Public.DeviceState;
  std::memcpy(c.data, &s, sizeof(s));
  return STATUS_SUCCESS;
}
NTSTATUS ConnectionStateSet(Call& c) {
  ULONG s;
  std::memcpy(&s, c.data, sizeof(s));
  // Values past KSSTATE_RUN are refused before any transition. The transition itself is
  // SetPinState's, and its status is the answer.
  if (s > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
  return SetPinState(c.pin, (KSSTATE)s);
}

NTSTATUS ConnectionFormatGet(Call& c) {
  const KSDATAFORMAT* f = c.pin->Public.ConnectionFormat;
  // The format is copied whole, FormatSize bytes, and answered as a variable-sized value.
  std::vector<uint8_t> bytes(f->FormatSize);
  std::memcpy(bytes.data(), f, f->FormatSize);
  return SizedAnswer(c, f->FormatSize, bytes);
}
NTSTATUS ConnectionFormatSet(Call& c) {
  // The whole caller buffer, with its length, goes to ChangePinFormat. minData is 0, so that
  // length may be anything, zero included.
  return ChangePinFormat(c.pin, reinterpret_cast<const KSDATAFORMAT*>(c.data), c.dataLength);
}

NTSTATUS ConnectionFramingGet(Call& c) {
  const KSALLOCATOR_FRAMING_EX* f = c.pin->Public.Descriptor->AllocatorFraming;
  if (!f || f->CountItems == 0) return STATUS_NOT_FOUND;
  // The header up to the items plus one KS_FRAMING_ITEM per CountItems: with 2 items, the offset
  // of FramingItem plus twice the item size.
  ULONG size = (ULONG)(offsetof(KSALLOCATOR_FRAMING_EX, FramingItem) + sizeof(KS_FRAMING_ITEM) * f->CountItems);
  std::vector<uint8_t> bytes(size);
  std::memcpy(bytes.data(), f, size);
  return SizedAnswer(c, size, bytes);
}

NTSTATUS StreamClockGet(Call& c) {
  // Answers the handle stored by the last set request.
  std::memcpy(c.data, &c.pin->MasterClockHandle, sizeof(HANDLE));
  return STATUS_SUCCESS;
}
NTSTATUS StreamClockSet(Call& c) {
  HANDLE h;
  std::memcpy(&h, c.data, sizeof(h));
  IKsReferenceClock* clock = nullptr;
  // A null handle clears the clock: null goes to SetPinMasterClock. A handle that does not resolve
  // to a clock answers INVALID_HANDLE and changes nothing.
  if (h) {
    clock = ClockFromHandle(h);
    if (!clock) return STATUS_INVALID_HANDLE;
  }
  // The handle is stored before SetPinMasterClock is called.
  c.pin->MasterClockHandle = h;
  return SetPinMasterClock(c.pin, clock);
}

// Filters get the Pin and Topology sets, pins get Connection and Stream. Entries with minData 0
// answer variable sizes and check the buffer themselves. Lookup matches set and id, so the order
// of entries does not matter.
const BuiltInItem kBuiltIns[] = {
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, sizeof(KSP_PIN), sizeof(KSPIN_CINSTANCES), PinCInstances, nullptr,
     false},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, sizeof(KSPROPERTY), sizeof(ULONG), PinCTypes, nullptr, false},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, sizeof(KSP_PIN), sizeof(ULONG), PinDataFlow, nullptr, false},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, sizeof(KSP_PIN), 0, PinDataRanges, nullptr, false},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM), 0,
     PinDataIntersection, nullptr, false},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_INTERFACES, sizeof(KSP_PIN), 0, PinInterfaces, nullptr, false},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_MEDIUMS, sizeof(KSP_PIN), 0, PinMediums, nullptr, false},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_COMMUNICATION, sizeof(KSP_PIN), sizeof(ULONG), PinCommunication, nullptr, false},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_NECESSARYINSTANCES, sizeof(KSP_PIN), sizeof(ULONG), PinNecessary, nullptr, false},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_CATEGORY, sizeof(KSP_PIN), sizeof(GUID), PinCategory, nullptr, false},
    {&KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CATEGORIES, sizeof(KSPROPERTY), 0, TopologyCategories, nullptr, false},
    {&KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, sizeof(KSPROPERTY), 0, TopologyNodes, nullptr, false},
    {&KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS, sizeof(KSPROPERTY), 0, TopologyConnections, nullptr,
     false},
    {&KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, sizeof(KSPROPERTY), sizeof(KSSTATE), ConnectionStateGet,
     ConnectionStateSet, true},
    {&KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, sizeof(KSPROPERTY), 0, ConnectionFormatGet,
     ConnectionFormatSet, true},
    {&KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX, sizeof(KSPROPERTY), 0, ConnectionFramingGet,
     nullptr, true},
    {&KSPROPSETID_Stream, KSPROPERTY_STREAM_MASTERCLOCK, sizeof(KSPROPERTY), sizeof(HANDLE), StreamClockGet,
     StreamClockSet, true},
};

// The basic-support answer of an item without a support handler.
NTSTATUS BasicSupport(PIRP irp, ULONG access, const KSPROPERTY_VALUES* values, uint8_t* data, ULONG dataLength) {
  // full is the description plus each members list's header and its members. One list of 2 members
  // of 4 bytes gives sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) + 8.
  ULONG full = sizeof(KSPROPERTY_DESCRIPTION);
  ULONG lists = 0;
  if (values && values->MembersList) {
    lists = values->MembersListCount;
    for (ULONG i = 0; i < lists; i++) {
      const KSPROPERTY_MEMBERSHEADER& h = values->MembersList[i].MembersHeader;
      full += (ULONG)sizeof(KSPROPERTY_MEMBERSHEADER) + h.MembersSize * h.MembersCount;
    }
  }
  // Below a ULONG only the full size is told: an empty buffer gets overflow, 1 to 3 bytes get too
  // small.
  if (dataLength < sizeof(ULONG)) {
    irp->IoStatus.Information = full;
    return dataLength == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
  }
  // Room for a ULONG but not a description: only the access flags go back, with 4 bytes reported.
  if (dataLength < sizeof(KSPROPERTY_DESCRIPTION)) {
    std::memcpy(data, &access, sizeof(access));
    irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
  }
  KSPROPERTY_DESCRIPTION d{};
  d.AccessFlags = access;
  d.DescriptionSize = full;
  if (values) {
    d.PropTypeSet = values->PropTypeSet;
  } else {
    d.PropTypeSet.Set = KSPROPTYPESETID_General;
    d.PropTypeSet.Id = VT_ILLEGAL;
  }
  d.MembersListCount = lists;
  std::memcpy(data, &d, sizeof(d));
  irp->IoStatus.Information = sizeof(d);
  if (dataLength < full) return STATUS_SUCCESS;  // the description alone tells the full size
  ULONG at = sizeof(d);
  // The lists are written back to back, each header followed by its members, in the order full
  // counted them, so at ends at full.
  for (ULONG i = 0; i < lists; i++) {
    const KSPROPERTY_MEMBERSLIST& l = values->MembersList[i];
    std::memcpy(data + at, &l.MembersHeader, sizeof(l.MembersHeader));
    at += sizeof(l.MembersHeader);
    ULONG n = l.MembersHeader.MembersSize * l.MembersHeader.MembersCount;
    if (n) std::memcpy(data + at, l.Members, n);
    at += n;
  }
  irp->IoStatus.Information = full;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS PropertyRequest(FilterObject* Filter, PinObject* Pin, const void* Input, ULONG InputLength, void* Data,
                         ULONG DataLength, ULONG* Returned) {
  *Returned = 0;
  // Even a set needs at least a whole KSPROPERTY; Returned is already 0 on every early return.
  if (!Input || InputLength < sizeof(KSPROPERTY)) return STATUS_INVALID_BUFFER_SIZE;
  if (!Data && DataLength) return STATUS_INVALID_PARAMETER;
  // The request and the caller's value bytes are captured, for a get as for a set; only
  // a get's value goes back, and only on success.
  std::vector<uint64_t> inStore((InputLength + 7) / 8, 0);
  std::memcpy(inStore.data(), Input, InputLength);
  auto* input = reinterpret_cast<uint8_t*>(inStore.data());
  std::vector<uint64_t> dataStore((DataLength + 7) / 8, 0);
  // With no buffer, handlers see a null data pointer.
  uint8_t* data = DataLength ? reinterpret_cast<uint8_t*>(dataStore.data()) : nullptr;
  if (DataLength) std::memcpy(data, Data, DataLength);
  auto* property = reinterpret_cast<PKSPROPERTY>(input);

  // The filter's control lock is held for the whole request, so its pin list and pin states do not
  // change under a built-in. A surprise removal, which takes this lock per filter, waits for the
  // request to end. Being recursive, it may be taken again on this thread.
  std::lock_guard<std::recursive_mutex> hold(Filter->Control);
  // A surprise-removed device answers nothing, its pins' states included: they are
  // stopped as it goes.
  if (NTSTATUS gone = RequestStatus(Filter->Pnp); !NT_SUCCESS(gone)) return gone;
  const KSFILTER_DESCRIPTOR* fd = Filter->Public.Descriptor;
  // A pin request uses the pin descriptor's table, otherwise the filter's. Either may be null,
  // leaving only the built-ins.
  const KSAUTOMATION_TABLE* table = Pin ? (Pin->Public.Descriptor ? Pin->Public.Descriptor->AutomationTable : nullptr)
                                        : (fd ? fd->AutomationTable : nullptr);
  ULONG flags = property->Flags;
  // The topology flag redirects the lookup to the node's own table. The flag is stripped so the
  // type check below sees only the type bits.
  bool node = flags & KSPROPERTY_TYPE_TOPOLOGY;
  if (node) {
    if (InputLength < sizeof(KSP_NODE)) return STATUS_INVALID_BUFFER_SIZE;
    ULONG id = reinterpret_cast<PKSP_NODE>(input)->NodeId;
    if (!fd || !fd->NodeDescriptors || id >= fd->NodeDescriptorsCount) return STATUS_INVALID_PARAMETER;
    // A node with no table finds no set, since built-ins are skipped for nodes, and the request
    // answers PROPSET_NOT_FOUND.
    table = NodeDescriptorAt(fd, id)->AutomationTable;
    flags &= ~(ULONG)KSPROPERTY_TYPE_TOPOLOGY;
  }
  ULONG type = flags & kTypeMask;
  // Exactly one type bit is allowed: GET|SET has a popcount of 2 and is refused. No type bit at
  // all, or any bit outside the type bits and DEFAULTVALUES, is refused too.
  if ((flags & ~(kTypeMask | KSPROPERTY_TYPE_DEFAULTVALUES)) || __builtin_popcount(type) != 1)
    return STATUS_INVALID_PARAMETER;

  // The object's own items first, then the built-in sets of its kind (not for nodes).
  const KSPROPERTY_ITEM* item = nullptr;
  bool setFound = false;
  if (table && table->PropertySets) {
    ULONG itemSize = table->PropertyItemSize ? table->PropertyItemSize : (ULONG)sizeof(KSPROPERTY_ITEM);
    // Sets with the same GUID are searched in order until the item is found. setFound records a
    // matching set even without the id, so a missing id answers NOT_FOUND rather than
    // PROPSET_NOT_FOUND.
    for (ULONG s = 0; s < table->PropertySetsCount && !item; s++) {
      const KSPROPERTY_SET& set = table->PropertySets[s];
      if (!set.Set || *set.Set != property->Set) continue;
      setFound = true;
      for (ULONG i = 0; i < set.PropertiesCount; i++) {
        auto* candidate = reinterpret_cast<const KSPROPERTY_ITEM*>(reinterpret_cast<const uint8_t*>(set.PropertyItem) +
                                                                   (size_t)itemSize * i);
        if (candidate->PropertyId == property->Id) {
          item = candidate;
          break;
        }
      }
    }
  }
  const BuiltInItem* builtIn = nullptr;
  // Built-ins are consulted only when the object's table lacks the item, so a driver item
  // overrides a built-in with the same set and id. forPin must match whether the request targets a
  // pin.
  if (!item && !node) {
    for (const BuiltInItem& b : kBuiltIns) {
      if (b.forPin != (Pin != nullptr) || *b.set != property->Set) continue;
      setFound = true;
      if (b.id == property->Id) builtIn = &b;
    }
  }
  if (!setFound) return STATUS_PROPSET_NOT_FOUND;
  // A set-support query is answered as soon as the set is known, with no data.
  if (type == KSPROPERTY_TYPE_SETSUPPORT) return STATUS_SUCCESS;
  if (!item && !builtIn) return STATUS_NOT_FOUND;

  bool get = type == KSPROPERTY_TYPE_GET, put = type == KSPROPERTY_TYPE_SET;
  bool hasGet = item ? item->GetPropertyHandler != nullptr : builtIn->get != nullptr;
  bool hasSet = item ? item->SetPropertyHandler != nullptr : builtIn->put != nullptr;
  ULONG minProperty = item ? item->MinProperty : builtIn->minProperty;
  ULONG minData = item ? item->MinData : builtIn->minData;
  // A get on an item without a get handler answers NOT_FOUND, and likewise for a set. Basic
  // support passes with either handler.
  if ((get && !hasGet) || (put && !hasSet)) return STATUS_NOT_FOUND;
  // A minProperty smaller than a KSPROPERTY is raised to it.
  if (InputLength < std::max<ULONG>(minProperty, sizeof(KSPROPERTY))) return STATUS_INVALID_BUFFER_SIZE;

  // The IRP and its stack location live only for this call, on this stack.
  IRP irp{};
  irp.Type = 6;
  irp.Size = sizeof(IRP);
  SetRequestObjects(irp, Filter, Pin);
  // The handler learns the sizes of the caller's buffers as a device control tells them.
  IO_STACK_LOCATION stack{};
  stack.MajorFunction = IRP_MJ_DEVICE_CONTROL;
  // The output and input lengths are the caller's, but Type3InputBuffer points at the captured
  // copy.
  stack.Parameters.DeviceIoControl.OutputBufferLength = DataLength;
  stack.Parameters.DeviceIoControl.InputBufferLength = InputLength;
  stack.Parameters.DeviceIoControl.IoControlCode = IOCTL_KS_PROPERTY;
  stack.Parameters.DeviceIoControl.Type3InputBuffer = input;
  irp.HostContext[2] = &stack;
  NTSTATUS status;
  if (type == KSPROPERTY_TYPE_BASICSUPPORT) {
    if (item && item->SupportHandler) {
      status = item->SupportHandler(&irp, property, data);
    } else {
      ULONG access =
          KSPROPERTY_TYPE_BASICSUPPORT | (hasGet ? KSPROPERTY_TYPE_GET : 0) | (hasSet ? KSPROPERTY_TYPE_SET : 0);
      // Access is built from the handlers present: an item with only a get handler answers
      // BASICSUPPORT|GET.
      status = BasicSupport(&irp, access, item ? item->Values : nullptr, data, DataLength);
    }
  } else {
    // On a short buffer no handler runs. A get with no buffer learns minData through an overflow;
    // anything else gets too small with Returned 0.
    if (DataLength < minData) {
      if (get && DataLength == 0) {
        *Returned = minData;
        return STATUS_BUFFER_OVERFLOW;
      }
      return STATUS_BUFFER_TOO_SMALL;
    }
    // Preset to minData for a get, so a fixed-size handler that leaves Information alone returns
    // minData bytes. A set starts at 0.
    irp.IoStatus.Information = get ? minData : 0;
    if (item) {
      status = (get ? item->GetPropertyHandler : item->SetPropertyHandler)(&irp, property, data);
    } else {
      Call c{Filter, Pin, &irp, input, InputLength, data, DataLength, put};
      status = (get ? builtIn->get : builtIn->put)(c);
    }
  }
  irp.IoStatus.Status = status;
  // Information is clamped to 32 bits before it is reported.
  ULONG information = (ULONG)std::min<ULONG_PTR>(irp.IoStatus.Information, 0xFFFFFFFFu);
  // On overflow, Returned is the full needed size even though at most DataLength bytes are copied
  // back.
  if (status == STATUS_BUFFER_OVERFLOW) {
    // A warning, not an error: as for any buffered request, what the handler wrote within
    // the caller's buffer goes back with it (nothing when the request had no buffer).
    ULONG back = std::min(information, DataLength);
    if (back) std::memcpy(Data, data, back);
    *Returned = information;
  } else if (NT_SUCCESS(status) && !put) {
    ULONG back = std::min(information, DataLength);
    if (back) std::memcpy(Data, data, back);
    *Returned = back;
  }
  return status;
}

}  // namespace platform::ks::detail

