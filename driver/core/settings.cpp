// Registry access of the device object, and the load and save of its settings.
// Every persistent setting is one value under the board's device driver key; the key is
// opened and closed around each single value.

#include "driver/core/device.h"
#include "driver/core/settings_table.h"
#include "platform/kernel/kernel.h"

namespace {

constexpr ULONG kRegistryTag = MakePoolTag("Wdm ");
// The fixed part of a full value-information record, and that plus one 32-bit word.
constexpr ULONG kFullInfoFixedPart = 24;
constexpr ULONG kDwordQuerySize = 28;
// Longer than any name of the settings table plus its channel letter.
constexpr ULONG kChannelNameBytes = 96;

ULONG NameChars(PCWSTR name) {
  ULONG n = 0;
  while (name[n]) ++n;
  return n;
}

// A per-channel value name as the registry knows it: the 8-bit base name and the
// channel's letter, converted to UTF-16 in an allocated string. FALSE when it cannot be
// formed (the caller then treats the value as missing, or skips writing it).
BOOLEAN FormChannelName(PCSTR baseName, CHAR letter, BOOLEAN withLetter, PUNICODE_STRING name) {
  CHAR text[kChannelNameBytes];
  NTSTATUS status = withLetter ? RtlStringCbPrintfA(text, sizeof text, "%s%c", baseName, letter)
                               : RtlStringCbPrintfA(text, sizeof text, "%s", baseName);
  if (status != STATUS_SUCCESS) return FALSE;
  ANSI_STRING ansi;
  RtlInitAnsiString(&ansi, text);
  if (!NT_SUCCESS(RtlAnsiStringToUnicodeString(name, &ansi, TRUE))) return FALSE;
  // The routines below take a terminated name.
  if (!name->Buffer || name->MaximumLength < name->Length + sizeof(WCHAR) || name->Buffer[name->Length / 2] != 0) {
    RtlFreeUnicodeString(name);
    return FALSE;
  }
  return TRUE;
}

ULONG SavedWord(const SettingsTableEntry& entry, ULONG member) {
  switch (entry.Save) {
    case SETTING_SAVE_FLAG_CLEARED:
      return member & ~SETTINGS_FLAG_SET_BY_APPLICATION;
    case SETTING_SAVE_LOW16:
      return member & 0xFFFF;
    case SETTING_SAVE_LOW8:
      return member & 0xFF;
    default:
      return member;
  }
}

// The first value a load could not read, or a save could not write, and how many: the
// debugger log names the first and counts them all.
struct SettingsTrouble {
  ULONG count;
  NTSTATUS firstStatus;
  WCHAR firstName[kChannelNameBytes];
  // `letter`: a per-channel value whose name could not be formed, named by its base name
  // and its channel's letter.
  void Note(PCWSTR name, NTSTATUS status, CHAR letter = 0) {
    if (count++) return;
    firstStatus = status;
    ULONG n = 0;
    for (; name[n] && n + 2 < kChannelNameBytes; ++n) firstName[n] = name[n];
    if (letter) firstName[n++] = static_cast<WCHAR>(letter);
    firstName[n] = 0;
  }
};

}  // namespace

ULONG CDevice::ReadRegistryDword(PCWSTR name, ULONG defaultValue) {
  ULONG value;
  QueryRegistryDword(name, defaultValue, &value);
  return value;
}

NTSTATUS CDevice::QueryRegistryDword(PCWSTR name, ULONG defaultValue, ULONG* pValue) {
  *pValue = defaultValue;
  PDEVICE_OBJECT pdo = static_cast<PDEVICE_OBJECT>(m_pPhysicalDeviceObject);
  if (!pdo) {
    *pValue = 0;
    return STATUS_SUCCESS;
  }
  HANDLE key;
  NTSTATUS status = IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key);
  if (!NT_SUCCESS(status)) return status;
  ULONG size = kDwordQuerySize + 2 * (NameChars(name) + 1);
  PUCHAR buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, size, kRegistryTag));
  if (!buffer) {
    ZwClose(key);
    return STATUS_NO_MEMORY;
  }
  // Zero-filled, so a value shorter than 4 bytes reads zero-extended.
  RtlZeroMemory(buffer, size);
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, name);
  ULONG resultLength = 0;
  status = ZwQueryValueKey(key, &valueName, KeyValueFullInformation, buffer, size, &resultLength);
  if (status == STATUS_SUCCESS) {
    ULONG dataOffset = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer)->DataOffset;
    if (dataOffset >= kFullInfoFixedPart && dataOffset <= size - sizeof(ULONG))
      RtlCopyMemory(pValue, buffer + dataOffset, sizeof(ULONG));
  }
  ExFreePoolWithTag(buffer, kRegistryTag);
  ZwClose(key);
  // A missing value, and one too long for a word, are answers: the default stands for them.
  if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_BUFFER_OVERFLOW) return STATUS_SUCCESS;
  return status;
}

NTSTATUS CDevice::ReadRegistryBinary(PCWSTR name, PVOID buffer, ULONG length) {
  PDEVICE_OBJECT pdo = static_cast<PDEVICE_OBJECT>(m_pPhysicalDeviceObject);
  if (!pdo) return STATUS_SUCCESS;
  HANDLE key;
  NTSTATUS status = IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key);
  if (!NT_SUCCESS(status)) return status;
  ULONGLONG wanted = ULONGLONG(kFullInfoFixedPart) + 2 * (ULONGLONG(NameChars(name)) + 1) + length;
  PUCHAR record =
      wanted <= 0xFFFFFFFFull
          ? static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, static_cast<SIZE_T>(wanted), kRegistryTag))
          : nullptr;
  if (!record) {
    ZwClose(key);
    return STATUS_NO_MEMORY;
  }
  ULONG size = static_cast<ULONG>(wanted);
  RtlZeroMemory(record, size);
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, name);
  ULONG resultLength = 0;
  status = ZwQueryValueKey(key, &valueName, KeyValueFullInformation, record, size, &resultLength);
  if (NT_SUCCESS(status)) {
    // Only the value's own bytes are copied; the rest of the caller's buffer is zeroed.
    auto* info = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(record);
    ULONG copy = info->DataLength < length ? info->DataLength : length;
    if (info->DataOffset < kFullInfoFixedPart || info->DataOffset > size || copy > size - info->DataOffset) copy = 0;
    if (copy) RtlCopyMemory(buffer, record + info->DataOffset, copy);
    if (copy < length) RtlZeroMemory(static_cast<PUCHAR>(buffer) + copy, length - copy);
  }
  ExFreePoolWithTag(record, kRegistryTag);
  ZwClose(key);
  return status;
}

NTSTATUS CDevice::WriteRegistryDword(PCWSTR name, ULONG value) {
  PDEVICE_OBJECT pdo = static_cast<PDEVICE_OBJECT>(m_pPhysicalDeviceObject);
  if (!pdo) return STATUS_SUCCESS;
  HANDLE key;
  NTSTATUS status = IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, name);
  status = ZwSetValueKey(key, &valueName, 0, REG_DWORD, &value, sizeof value);
  ZwClose(key);
  return status;
}

BOOLEAN CDevice::PresetSettings() {
  m_nProcessorTechnology.Store(0x007F0003u);
  return TRUE;
}

namespace {

// The unread mark of the settings word at `offset`, and the word the load left in it.
void MarkSetting(CDevice* d, ULONG offset, BOOLEAN unread, ULONG loadedWord) {
  const ULONG word = offset / sizeof(ULONG), bit = 1u << (word % 32);
  if (unread) {
    d->m_aSettingUnreadWord[word] = loadedWord;
    d->m_aSettingUnread[word / 32].FetchOr(bit);
  } else {
    d->m_aSettingUnread[word / 32].FetchAnd(~bit);
  }
}

// True when the save must leave the stored value alone: it was not read, and its member
// still holds what the load put there (nobody has set it since).
BOOLEAN KeepStored(const CDevice* d, ULONG offset, ULONG member) {
  const ULONG word = offset / sizeof(ULONG);
  return (d->m_aSettingUnread[word / 32].Load() >> (word % 32)) & 1 ? member == d->m_aSettingUnreadWord[word] : FALSE;
}

// The switch settings that a video pin's create resets together under the pin mutex:
// the save takes them under that mutex too, so it writes one create's set, never a mix.
constexpr ULONG kSwitchFirst = static_cast<ULONG>(offsetof(CDeviceSettings, m_nAnalogVideoSwitchLockMask));
constexpr ULONG kSwitchEnd = static_cast<ULONG>(offsetof(CDeviceSettings, m_nAnalogVideoSwitchResolutionTable)) +
                             sizeof(CDeviceSettings::m_nAnalogVideoSwitchResolutionTable);
static_assert(offsetof(CDeviceSettings, m_nAnalogVideoSwitchChannelTable) == kSwitchFirst + sizeof(ULONG));
static_assert(offsetof(CDeviceSettings, m_nAnalogVideoSwitchResolutionTable) == kSwitchFirst + 4 * sizeof(ULONG));
constexpr ULONG kSwitchWords = (kSwitchEnd - kSwitchFirst) / sizeof(ULONG);

}  // namespace

void CDevice::LoadSettings() {
  PUCHAR base = reinterpret_cast<PUCHAR>(static_cast<CDeviceSettings*>(this));
  for (Shared<ULONG>& marks : m_aSettingUnread) marks.Store(0u);
  SettingsTrouble unread = {};
  auto read = [&](PCWSTR name, ULONG defaultValue, ULONG* pValue) {
    NTSTATUS status = QueryRegistryDword(name, defaultValue, pValue);
    if (!NT_SUCCESS(status)) unread.Note(name, status);
    return NT_SUCCESS(status) ? FALSE : TRUE;
  };

  // The fixed values, in table order.
  for (const SettingsTableEntry& entry : SettingsTable) {
    if (entry.Scope != SETTING_SCOPE_SINGLE && entry.Scope != SETTING_SCOPE_TUNER) continue;
    ULONG value;
    switch (entry.Kind) {
      case SETTING_KIND_DWORD: {
        BOOLEAN failed = read(entry.Name, SettingsTableDefault(this, entry), &value);
        Shared<ULONG>::At(base, entry.Offset).Store(value);
        // A tuner's "A" read follows its bare read into the same member and decides it.
        MarkSetting(this, entry.Offset, failed, value);
        break;
      }
      case SETTING_KIND_COUNTER64:
        read(entry.Name, SettingsTableDefault(this, entry), &value);
        Shared<ULONGLONG>::At(base, entry.Offset).Store(value);
        break;
      case SETTING_KIND_MERGE_LOW: {
        ULONG current = Shared<ULONG>::At(base, entry.Offset).Load();
        BOOLEAN failed = read(entry.Name, current, &value);
        value = (current & 0xFFFF0000) | value;
        Shared<ULONG>::At(base, entry.Offset).Store(value);
        MarkSetting(this, entry.Offset, failed, value);
        break;
      }
      default:
        break;
    }
  }

  // The per-channel families, channel by channel: 16-channel families, then 32-channel.
  for (SettingScope scope : {SETTING_SCOPE_CHANNELS16, SETTING_SCOPE_CHANNELS32}) {
    ULONG channels = scope == SETTING_SCOPE_CHANNELS16 ? 16 : 32;
    for (ULONG channel = 0; channel < channels; ++channel) {
      for (const SettingsTableEntry& entry : SettingsTable) {
        if (entry.Scope != scope) continue;
        ULONG value = SettingsTableDefault(this, entry);
        BOOLEAN failed = TRUE;
        UNICODE_STRING name;
        if (FormChannelName(entry.AnsiName, SettingsChannelLetter(channel), TRUE, &name)) {
          failed = read(name.Buffer, value, &value);
          RtlFreeUnicodeString(&name);
        } else {
          // No memory for its name: the value is as unread as if the query had failed.
          unread.Note(entry.Name, STATUS_NO_MEMORY, SettingsChannelLetter(channel));
        }
        const ULONG offset = entry.Offset + channel * sizeof(ULONG);
        Shared<ULONG>::At(base, offset).Store(value);
        MarkSetting(this, offset, failed, value);
      }
    }
  }

  // The device-info directory, always left terminated.
  for (const SettingsTableEntry& entry : SettingsTable) {
    if (entry.Scope != SETTING_SCOPE_DIRECTORY) continue;
    if (ReadRegistryBinary(entry.Name, m_szDeviceInfoDirectory, SETTINGS_DEVICE_INFO_DIRECTORY_BYTES) !=
        STATUS_SUCCESS) {
      static_assert(sizeof(SETTINGS_DEVICE_INFO_DIRECTORY_DEFAULT) <= sizeof(m_szDeviceInfoDirectory));
      RtlCopyMemory(m_szDeviceInfoDirectory, SETTINGS_DEVICE_INFO_DIRECTORY_DEFAULT,
                    sizeof(SETTINGS_DEVICE_INFO_DIRECTORY_DEFAULT));
    }
    m_szDeviceInfoDirectory[sizeof(m_szDeviceInfoDirectory) / sizeof(WCHAR) - 1] = 0;
  }

  if (unread.count)
    DbgPrint(
        "CDevice::LoadSettings() VALUES NOT READ: %d (FIRST %ws, STATUS 0x%08X): DEFAULTS USED, STORED VALUES "
        "KEPT\n",
        unread.count, unread.firstName, unread.firstStatus);
}

NTSTATUS CDevice::SaveSettings() {
  const UCHAR* base = reinterpret_cast<const UCHAR*>(static_cast<CDeviceSettings*>(this));
  SettingsTrouble failed = {};
  ULONG written = 0;
  auto save = [&](ULONG value, PCWSTR name) {
    NTSTATUS status = WriteRegistryDword(name, value);
    if (NT_SUCCESS(status)) {
      ++written;
      return TRUE;
    }
    failed.Note(name, status);
    return FALSE;
  };

  ULONG switchWords[kSwitchWords];
  ExAcquireFastMutex(&m_PinMutex);
  for (ULONG k = 0; k < kSwitchWords; ++k)
    switchWords[k] = Shared<ULONG>::At(base, kSwitchFirst + k * sizeof(ULONG)).Load();
  ExReleaseFastMutex(&m_PinMutex);

  for (const SettingsTableEntry& entry : SettingsTable) {
    if ((entry.Scope != SETTING_SCOPE_SINGLE && entry.Scope != SETTING_SCOPE_TUNER) || entry.Save == SETTING_SAVE_NO)
      continue;
    const ULONG member = entry.Offset >= kSwitchFirst && entry.Offset < kSwitchEnd
                             ? switchWords[(entry.Offset - kSwitchFirst) / sizeof(ULONG)]
                             : Shared<ULONG>::At(base, entry.Offset).Load();
    if (KeepStored(this, entry.Offset, member)) continue;
    // Once written, the registry holds what the member holds: later saves write it as any.
    if (save(SavedWord(entry, member), entry.Name)) MarkSetting(this, entry.Offset, FALSE, 0);
  }

  // Channel 0 is also written under the bare base name, right after its lettered name.
  for (SettingScope scope : {SETTING_SCOPE_CHANNELS16, SETTING_SCOPE_CHANNELS32}) {
    ULONG channels = scope == SETTING_SCOPE_CHANNELS16 ? 16 : 32;
    for (ULONG channel = 0; channel < channels; ++channel) {
      for (const SettingsTableEntry& entry : SettingsTable) {
        if (entry.Scope != scope || entry.Save == SETTING_SAVE_NO) continue;
        const ULONG offset = entry.Offset + channel * sizeof(ULONG);
        const ULONG member = Shared<ULONG>::At(base, offset).Load();
        if (KeepStored(this, offset, member)) continue;
        const ULONG value = SavedWord(entry, member);
        BOOLEAN all = TRUE;
        for (BOOLEAN withLetter : {TRUE, FALSE}) {
          if (!withLetter && channel != 0) break;
          UNICODE_STRING name;
          if (!FormChannelName(entry.AnsiName, SettingsChannelLetter(channel), withLetter, &name)) {
            failed.Note(entry.Name, STATUS_NO_MEMORY, withLetter ? SettingsChannelLetter(channel) : 0);
            all = FALSE;
            continue;
          }
          all = save(value, name.Buffer) && all;
          RtlFreeUnicodeString(&name);
        }
        if (all) MarkSetting(this, offset, FALSE, 0);
      }
    }
  }

  if (!failed.count) return STATUS_SUCCESS;
  DbgPrint("CDevice::SaveSettings() VALUES NOT WRITTEN: %d OF %d (FIRST %ws, STATUS 0x%08X)\n", failed.count,
           failed.count + written, failed.firstName, failed.firstStatus);
  return failed.firstStatus;
}
