// Windows kernel types as the system's code sees them. The type model is LLP64:
// LONG and ULONG are 32-bit even though the host is LP64, WCHAR is UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t UCHAR, *PUCHAR;
typedef int8_t CHAR_S;
typedef char CHAR, *PCHAR;
typedef const char* PCSTR;
typedef uint16_t USHORT, *PUSHORT;
typedef int16_t SHORT;
typedef uint32_t ULONG, *PULONG;
typedef int32_t LONG, *PLONG;
typedef uint64_t ULONG64, ULONGLONG, *PULONGLONG;
typedef int64_t LONG64, LONGLONG, *PLONGLONG;
typedef uint64_t ULONG_PTR, SIZE_T, *PSIZE_T;
typedef int64_t LONG_PTR;
// BOOLEAN is one byte and BOOL is four, so swapping one for the other in a shared struct changes
// its size and the offsets of every field after it.
typedef uint8_t BOOLEAN, *PBOOLEAN;
typedef int32_t BOOL;
typedef void VOID, *PVOID;
// WCHAR is char16_t, so u"..." literals fit PWSTR and PCWSTR, while L"..." literals are wchar_t,
// which is 32-bit on an LP64 host, and do not.
typedef char16_t WCHAR, *PWCHAR, *PWSTR;
typedef const char16_t* PCWSTR;
typedef int32_t NTSTATUS;
typedef UCHAR KIRQL, *PKIRQL;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef ULONG ACCESS_MASK;
typedef short CSHORT;
typedef const char16_t* PCWCH;
typedef const char* PCCH;
typedef ULONG_PTR* PULONG_PTR;
typedef ULONG_PTR KAFFINITY;
typedef LONG KPRIORITY;
typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;
typedef char CCHAR;
typedef ULONG LOGICAL;

#ifndef TRUE
// Guarded so that a TRUE or FALSE already defined by another header is kept rather than redefined.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Only the sign decides the result: STATUS_PENDING (0x103) and STATUS_TIMEOUT (0x102) count as
// success, while STATUS_BUFFER_OVERFLOW (0x80000005) is negative as an int32_t and counts as
// failure.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)

// Status values the system returns or tests.
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#define STATUS_TIMEOUT ((NTSTATUS)0x00000102L)
#define STATUS_PENDING ((NTSTATUS)0x00000103L)
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005L)
#define STATUS_NO_MORE_ENTRIES ((NTSTATUS)0x8000001AL)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)
#define STATUS_NOT_IMPLEMENTED ((NTSTATUS)0xC0000002L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017L)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023L)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034L)
#define STATUS_OBJECT_NAME_COLLISION ((NTSTATUS)0xC0000035L)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BBL)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010L)
#define STATUS_END_OF_FILE ((NTSTATUS)0xC0000011L)
#define STATUS_NOT_FOUND ((NTSTATUS)0xC0000225L)
#define STATUS_DEVICE_NOT_CONNECTED ((NTSTATUS)0xC000009DL)
#define STATUS_NO_MATCH ((NTSTATUS)0xC0000272L)
#define STATUS_INVALID_DEVICE_STATE ((NTSTATUS)0xC0000184L)
#define STATUS_OBJECT_PATH_NOT_FOUND ((NTSTATUS)0xC000003AL)
#define STATUS_IO_DEVICE_ERROR ((NTSTATUS)0xC0000185L)
#define STATUS_WAIT_0 ((NTSTATUS)0x00000000L)
#define STATUS_ABANDONED_WAIT_0 ((NTSTATUS)0x00000080L)
#define STATUS_USER_APC ((NTSTATUS)0x000000C0L)
#define STATUS_ALERTED ((NTSTATUS)0x00000101L)
#define STATUS_MORE_ENTRIES ((NTSTATUS)0x00000105L)
#define STATUS_DEVICE_BUSY ((NTSTATUS)0x80000011L)
#define STATUS_DEVICE_REMOVED ((NTSTATUS)0xC00002B6L)
#define STATUS_ACCESS_VIOLATION ((NTSTATUS)0xC0000005L)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008L)
#define STATUS_NO_SUCH_FILE ((NTSTATUS)0xC000000FL)
#define STATUS_MORE_PROCESSING_REQUIRED ((NTSTATUS)0xC0000016L)
#define STATUS_CONFLICTING_ADDRESSES ((NTSTATUS)0xC0000018L)
#define STATUS_NOT_MAPPED_VIEW ((NTSTATUS)0xC0000019L)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022L)
#define STATUS_OBJECT_TYPE_MISMATCH ((NTSTATUS)0xC0000024L)
#define STATUS_OBJECT_NAME_INVALID ((NTSTATUS)0xC0000033L)
#define STATUS_SEMAPHORE_LIMIT_EXCEEDED ((NTSTATUS)0xC0000047L)
#define STATUS_INVALID_PAGE_PROTECTION ((NTSTATUS)0xC0000045L)
#define STATUS_WORKING_SET_QUOTA ((NTSTATUS)0xC00000A1L)
#define STATUS_FILE_IS_A_DIRECTORY ((NTSTATUS)0xC00000BAL)
#define STATUS_PROCESS_IS_TERMINATING ((NTSTATUS)0xC000010AL)
#define STATUS_CANCELLED ((NTSTATUS)0xC0000120L)
#define STATUS_INVALID_BUFFER_SIZE ((NTSTATUS)0xC0000206L)
#define STATUS_DISK_FULL ((NTSTATUS)0xC000007FL)
#define STATUS_INVALID_INFO_CLASS ((NTSTATUS)0xC0000003L)
#define STATUS_INFO_LENGTH_MISMATCH ((NTSTATUS)0xC0000004L)

// The anonymous struct and u name the same two halves. On a little-endian host, QuadPart
// 0x100000002 reads as LowPart 2 and HighPart 1, and because HighPart is signed, QuadPart -1 gives
// HighPart -1.
typedef union _LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  };
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;
// The union holds a 64-bit member, so its size stays 8 only while neither struct gains padding or
// a field.
static_assert(sizeof(LARGE_INTEGER) == 8);

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

typedef union _ULARGE_INTEGER {
  struct {
    ULONG LowPart;
    ULONG HighPart;
  };
  struct {
    ULONG LowPart;
    ULONG HighPart;
  } u;
  ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;
static_assert(sizeof(ULARGE_INTEGER) == 8);

typedef struct _UNICODE_STRING {
  // Lengths count bytes, not characters: u"ab" has Length 4, and MaximumLength is at least 4, or 6
  // when the buffer has room for a terminator that Length does not include.
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _STRING {
  USHORT Length;
  USHORT MaximumLength;
  PCHAR Buffer;
} ANSI_STRING, *PANSI_STRING, STRING, *PSTRING;
typedef const ANSI_STRING* PCANSI_STRING;

// Entries are embedded inside larger records; CONTAINING_RECORD turns an entry pointer back into
// its record.
typedef struct _LIST_ENTRY {
  struct _LIST_ENTRY* Flink;
  struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
  struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

// The address of the record that holds `address` as its member `field`.
#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
// For struct { int a; LIST_ENTRY e; } on a 64-bit host, e sits at offset 8, so the record is the
// entry's address minus 8.
#define CONTAINING_RECORD(address, type, field) ((type*)((char*)(address) - (ULONG_PTR)offsetof(type, field)))
// Compares with nullptr, so it compiles only for pointer arguments.
#define ARGUMENT_PRESENT(ArgumentPointer) ((ArgumentPointer) != nullptr)
#define UNREFERENCED_PARAMETER(P) ((void)(P))

// Interrupt request levels the system uses.
#define PASSIVE_LEVEL 0
// Levels are ordered numbers, so code compares a current level against these with < and >.
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define CLOCK_LEVEL 13
#define IPI_LEVEL 14
#define HIGH_LEVEL 15
#define PROFILE_LEVEL 15

// Thread priorities.
#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31
#define MAXIMUM_PRIORITY 32

// A pool tag is four characters that read in order in a memory dump.
constexpr ULONG MakePoolTag(const char (&s)[5]) {
  // Character 0 goes in the low byte, so the tag's bytes lie in memory in written order on a
  // little-endian host: MakePoolTag("Tag1") is 0x31676154. The char[5] parameter accepts only a
  // four-character literal plus its terminator.
  return (ULONG)(UCHAR)s[0] | ((ULONG)(UCHAR)s[1] << 8) | ((ULONG)(UCHAR)s[2] << 16) | ((ULONG)(UCHAR)s[3] << 24);
}

// Length comes before Fill here, the reverse of memset's argument order.
#define RtlZeroMemory(Destination, Length) __builtin_memset((Destination), 0, (Length))
#define RtlFillMemory(Destination, Length, Fill) __builtin_memset((Destination), (Fill), (Length))
#define RtlCopyMemory(Destination, Source, Length) __builtin_memcpy((Destination), (Source), (Length))
// Only RtlMoveMemory handles overlapping source and destination; RtlCopyMemory uses memcpy, which
// does not.
#define RtlMoveMemory(Destination, Source, Length) __builtin_memmove((Destination), (Source), (Length))

// A globally unique identifier, as stored: Data1-Data3 little-endian, Data4 as bytes.
typedef struct _GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
} GUID, *LPGUID;
typedef const GUID* LPCGUID;
typedef const GUID& REFGUID;
static_assert(sizeof(GUID) == 16);

// A byte-by-byte compare equals a field-by-field compare only because the static_assert above
// holds GUID to 16 bytes with no padding.
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return __builtin_memcmp(&a, &b, sizeof(GUID)) == 0; }
// Taking REFGUID lets constants such as GUID_NULL be compared without a copy.
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }

// The all-zero identifier.
inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
