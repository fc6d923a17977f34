// Files on the DOS drives, each drive a folder of the host.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "platform/kernel/handles.h"
#include "platform/kernel/internal.h"

namespace fs = std::filesystem;
using namespace platform::kernel;
using namespace platform::kernel::detail;

namespace {

// Shared state for every drive and file call, guarded by `lock`: host folders keyed by upper-case
// drive letter, the made-on-demand C: folder, and one pending injected failure per file operation.
struct Drives {
  std::mutex lock;
  std::map<char, fs::path> folders;
  fs::path temporary;  // made on demand when C: was never set
  // Per operation, a countdown to the failing call and the status it returns.
  // FailNthFileOperation(Read, 3, s) stores {3, s`}; reads one and two take it to 2 and 1, the
  // third takes it to 0, returns s and erases the entry.
  std::map<FileOp, std::pair<uint64_t, NTSTATUS>> faults;
};
// A function-local static, built on first use; TemporaryDriveCleanup calls it early so that it
// outlives that object.
Drives& D() {
  static Drives d;
  return d;
}

// Folds only ASCII a–z. Every other byte, including UTF-8 continuation bytes, stays as it is, so
// non-ASCII letters must match exactly.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 32) : c; }

// Compares byte by byte, so two UTF-8 names of different byte length never match.
bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

// Combines a high and low surrogate pair into one code point. D83D DE00 gives 0x10000 + (0x3D <<
// 10) + 0x200 = 0x1F600, written as four bytes. A lone surrogate is written as a three-byte
// sequence.
std::string ToUtf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    if (c < 0x80) {
      out += (char)c;
    } else if (c < 0x800) {
      out += (char)(0xC0 | (c >> 6));
      out += (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += (char)(0xE0 | (c >> 12));
      out += (char)(0x80 | ((c >> 6) & 0x3F));
      out += (char)(0x80 | (c & 0x3F));
    } else {
      out += (char)(0xF0 | (c >> 18));
      out += (char)(0x80 | ((c >> 12) & 0x3F));
      out += (char)(0x80 | ((c >> 6) & 0x3F));
      out += (char)(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// `len` always receives the prefix length, even when the match fails, so the caller can cut the
// prefix off after a success.
bool StartsWithNoCase(const std::u16string& s, const char16_t* prefix, size_t& len) {
  len = 0;
  while (prefix[len]) ++len;
  if (s.size() < len) return false;
  for (size_t i = 0; i < len; ++i) {
    char16_t a = s[i], b = prefix[i];
    if (a >= u'a' && a <= u'z') a = (char16_t)(a - 32);
    if (b >= u'a' && b <= u'z') b = (char16_t)(b - 32);
    if (a != b) return false;
  }
  return true;
}

// The nth call of op fails: true with the status to return.
bool Fault(FileOp op, NTSTATUS* status) {
  std::lock_guard<std::mutex> g(D().lock);
  auto it = D().faults.find(op);
  if (it == D().faults.end()) return false;
  // A countdown of 1 fails the very next call. Calls before the nth only lower the count and go on
  // normally.
  if (--it->second.first > 0) return false;
  *status = it->second.second;
  D().faults.erase(it);
  return true;
}

// Owns its host descriptor and closes it when the last reference goes. `lock` serialises the
// reads, writes, queries and sets that use `position` on one handle.
class FileObject : public HandleObject {
 public:
  FileObject(int fd, fs::path path, bool writable, bool directory)
      : fd_(fd), path_(std::move(path)), writable_(writable), directory_(directory) {}
  ~FileObject() override {
    if (fd_ >= 0) ::close(fd_);
  }
  const char* Kind() const override { return "File"; }
  int fd() const { return fd_; }
  bool writable() const { return writable_; }
  bool directory() const { return directory_; }
  std::mutex lock;
  // Used when a call gives no explicit offset. Reads and writes leave it at offset + bytes done,
  // even when the offset was explicit.
  int64_t position = 0;

 private:
  int fd_;
  fs::path path_;
  bool writable_;
  bool directory_;
};

// Every file call reports its outcome twice: in the caller's status block and as its result.
auto Completion(PIO_STATUS_BLOCK block) {
  // The block is written on every path, so each caller must pass one. Returning the status lets
  // every exit be a single `return finish(...)`.
  return [block](NTSTATUS s, ULONG_PTR info) {
    block->Status = s;
    block->Information = info;
    return s;
  };
}

bool UsesFilePointer(PLARGE_INTEGER offset) {
  // A null offset, or the marker pair (LowPart FILE_USE_FILE_POINTER_POSITION, HighPart -1), means
  // the handle's own position is used.
  return !offset || (offset->LowPart == FILE_USE_FILE_POINTER_POSITION && offset->HighPart == -1);
}

}  // namespace

namespace platform::kernel {

void SetDriveFolder(char drive, const fs::path& folder) {
  std::lock_guard<std::mutex> g(D().lock);
  // Keys are upper-case, so 'c' and 'C' name the same drive; a later call replaces the earlier
  // folder.
  D().folders[Upper(drive)] = folder;
}

fs::path DriveFolder(char drive) {
  std::lock_guard<std::mutex> g(D().lock);
  drive = Upper(drive);
  auto it = D().folders.find(drive);
  if (it != D().folders.end()) return it->second;
  // Only C: has a fallback; any other unset letter gives an empty path, which callers treat as not
  // found.
  if (drive != 'C') return {};
  if (D().temporary.empty()) {
    // Made new and empty: a folder named after the process could be one that an earlier
    // process of the same number left behind when it was killed, with its files in it (a
    // firmware file there sent a test's board into a download it never answers).
    std::string pattern = (fs::temp_directory_path() / "vorlix-drive-c-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so `pattern` then holds the made folder. On failure
    // `temporary` stays empty and the next call tries again.
    if (::mkdtemp(pattern.data())) D().temporary = pattern;
  }
  return D().temporary;
}

fs::path HostPathOf(const std::u16string& name) {
  size_t len = 0;
  std::u16string rest;
  if (StartsWithNoCase(name, u"\\??\\", len) || StartsWithNoCase(name, u"\\DosDevices\\", len) ||
      StartsWithNoCase(name, u"\\GLOBAL??\\", len))
    rest = name.substr(len);
  else
    return {};
  // Needs a drive letter and a colon; a first unit above 0x7F is refused so that the narrowing
  // cast keeps the letter as it is.
  if (rest.size() < 2 || rest[1] != u':' || rest[0] > 0x7F) return {};
  fs::path folder = DriveFolder((char)rest[0]);
  if (folder.empty()) return {};
  rest = rest.substr(2);
  fs::path path = folder;
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t next = rest.find(u'\\', pos);
    if (next == std::u16string::npos) next = rest.size();
    std::string part = ToUtf8(rest.substr(pos, next - pos));
    pos = next + 1;
    // Doubled or trailing backslashes give empty parts; these, like ".", add nothing to the path.
    if (part.empty() || part == ".") continue;
    // Refuses a parent step, a host separator inside a name, or an embedded NUL; any of these
    // makes the whole name unresolvable.
    if (part == ".." || part.find('/') != std::string::npos || part.find('\0') != std::string::npos) return {};
    // The Windows file system ignores case: find the entry whatever its case.
    fs::path exact = path / part;
    std::error_code ec;
    // Searches only when the exact spelling is missing, and takes the first case-insensitive match
    // in directory order. With no match, the spelling as given is kept, so a new file is created
    // under the caller's case.
    if (!fs::exists(exact, ec) && fs::is_directory(path, ec)) {
      for (auto& entry : fs::directory_iterator(path, ec)) {
        if (EqualNoCase(entry.path().filename().string(), part)) {
          exact = entry.path();
          break;
        }
      }
    }
    path = exact;
  }
  return path;
}

void FailNthFileOperation(FileOp op, uint64_t n, NTSTATUS status) {
  // A count of zero sets nothing and leaves any earlier failure for that operation in place;
  // otherwise the new one replaces it.
  if (n == 0) return;
  std::lock_guard<std::mutex> g(D().lock);
  D().faults[op] = {n, status};
}

void ClearFileFaults() {
  std::lock_guard<std::mutex> g(D().lock);
  D().faults.clear();
}

}  // namespace platform::kernel

namespace platform::kernel::detail {

void ResetFiles() {
  std::lock_guard<std::mutex> g(D().lock);
  D().faults.clear();
  D().folders.clear();
  // Deletes the made C: folder with everything in it; the next DriveFolder('C') makes a new one.
  if (!D().temporary.empty()) {
    std::error_code ec;
    fs::remove_all(D().temporary, ec);
    D().temporary.clear();
  }
}

}  // namespace platform::kernel::detail

namespace {

// Removes the temporary drive folder when the program ends.
struct TemporaryDriveCleanup {
  // Calling D() here completes the Drives static before g_cleanup, so at exit Drives is destroyed
  // after ResetFiles has used it.
  TemporaryDriveCleanup() { D(); }  // constructed first, so destroyed after this
  ~TemporaryDriveCleanup() { ResetFiles(); }
} g_cleanup;

}  // namespace

NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER, ULONG, ULONG, ULONG CreateDisposition,
                      ULONG CreateOptions, PVOID, ULONG) {
  CheckIrqlAtMost("ZwCreateFile", PASSIVE_LEVEL);
  *FileHandle = nullptr;
  auto finish = Completion(IoStatusBlock);
  NTSTATUS injected;
  // The injected failure is taken before the arguments are checked, so it counts calls whatever
  // their arguments.
  if (Fault(FileOp::Create, &injected)) return finish(injected, 0);
  if (!ObjectAttributes || !ObjectAttributes->ObjectName || !ObjectAttributes->ObjectName->Buffer)
    return finish(STATUS_OBJECT_NAME_INVALID, 0);
  if (ObjectAttributes->RootDirectory) return finish(STATUS_NOT_SUPPORTED, 0);
  const UNICODE_STRING* n = ObjectAttributes->ObjectName;
  // Length is in bytes; dividing by sizeof(WCHAR) gives the count of UTF-16 units.
  fs::path path = HostPathOf(std::u16string(n->Buffer, n->Length / sizeof(WCHAR)));
  if (path.empty()) return finish(STATUS_OBJECT_PATH_NOT_FOUND, 0);
  std::error_code ec;
  // The parent folder must already exist; no intermediate folders are made.
  if (!fs::is_directory(path.parent_path(), ec)) return finish(STATUS_OBJECT_PATH_NOT_FOUND, 0);
  bool exists = fs::exists(path, ec);
  bool isDir = exists && fs::is_directory(path, ec);
  if (isDir && (CreateOptions & FILE_NON_DIRECTORY_FILE)) return finish(STATUS_FILE_IS_A_DIRECTORY, 0);
  // Any one of these access bits makes the handle writable; otherwise it is opened read-only.
  bool writable = (DesiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
  int flags = O_CLOEXEC;
  ULONG_PTR info = FILE_OPENED;
  // Maps the disposition to open flags and to the Information value. FILE_OPEN_IF on a missing
  // file adds O_CREAT and reports FILE_CREATED; on an existing file it reports FILE_OPENED.
  switch (CreateDisposition) {
    case FILE_OPEN:
      if (!exists) return finish(STATUS_OBJECT_NAME_NOT_FOUND, FILE_DOES_NOT_EXIST);
      break;
    case FILE_CREATE:
      if (exists) return finish(STATUS_OBJECT_NAME_COLLISION, FILE_EXISTS);
      flags |= O_CREAT | O_EXCL;
      info = FILE_CREATED;
      break;
    case FILE_OPEN_IF:
      if (!exists) {
        flags |= O_CREAT;
        info = FILE_CREATED;
      }
      break;
    case FILE_OVERWRITE:
      if (!exists) return finish(STATUS_OBJECT_NAME_NOT_FOUND, FILE_DOES_NOT_EXIST);
      flags |= O_TRUNC;
      info = FILE_OVERWRITTEN;
      break;
    case FILE_OVERWRITE_IF:
    case FILE_SUPERSEDE:
      flags |= O_CREAT | O_TRUNC;
      info = exists ? (CreateDisposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : FILE_OVERWRITTEN) : FILE_CREATED;
      break;
    default:
      return finish(STATUS_INVALID_PARAMETER, 0);
  }
  // An existing directory is always opened read-only and not writable, whatever the disposition;
  // the info chosen above is still reported.
  if (isDir) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return finish(STATUS_ACCESS_DENIED, 0);
    *FileHandle = InsertHandle(std::make_shared<FileObject>(fd, path, false, true));
    return finish(STATUS_SUCCESS, info);
  }
  // Creating or truncating needs write access on the host, so such a handle is writable even if
  // only read access was asked for.
  if (flags & (O_CREAT | O_TRUNC)) writable = true;
  int fd = ::open(path.c_str(), flags | (writable ? O_RDWR : O_RDONLY), 0644);
  // Only ENOENT is told apart; every other open failure becomes STATUS_ACCESS_DENIED.
  if (fd < 0) return finish(errno == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_ACCESS_DENIED, 0);
  *FileHandle = InsertHandle(std::make_shared<FileObject>(fd, path, writable, false));
  return finish(STATUS_SUCCESS, info);
}

NTSTATUS ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                    PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions) {
  // Opens an existing file only, with the open options passed as create options.
  return ZwCreateFile(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, nullptr, 0, ShareAccess, FILE_OPEN,
                      OpenOptions, nullptr, 0);
}

NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                    ULONG Length, PLARGE_INTEGER ByteOffset, PULONG) {
  CheckIrqlAtMost("ZwReadFile", PASSIVE_LEVEL);
  auto finish = Completion(IoStatusBlock);
  // The handle is looked up before the injected failure, so calls on a bad handle do not advance
  // the countdown.
  auto file = LookupHandleAs<FileObject>(FileHandle);
  if (!file) return finish(STATUS_INVALID_HANDLE, 0);
  NTSTATUS injected;
  if (Fault(FileOp::Read, &injected)) return finish(injected, 0);
  if (file->directory()) return finish(STATUS_INVALID_DEVICE_REQUEST, 0);
  std::lock_guard<std::mutex> g(file->lock);
  int64_t offset = UsesFilePointer(ByteOffset) ? file->position : ByteOffset->QuadPart;
  if (offset < 0) return finish(STATUS_INVALID_PARAMETER, 0);
  size_t done = 0;
  // Repeats pread until Length bytes are read or end of file is reached; an interrupted call is
  // retried.
  while (done < Length) {
    ssize_t r = ::pread(file->fd(), (char*)Buffer + done, Length - done, (off_t)(offset + (int64_t)done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return finish(STATUS_IO_DEVICE_ERROR, 0);
    }
    if (r == 0) break;
    done += (size_t)r;
  }
  // Reading nothing with a nonzero Length is END_OF_FILE and leaves the position alone. A zero
  // Length succeeds with 0 and moves the position to the offset.
  if (done == 0 && Length > 0) return finish(STATUS_END_OF_FILE, 0);
  // A 100-byte read at offset 50 of an 80-byte file reads 30 and leaves the position at 80.
  file->position = offset + (int64_t)done;
  return finish(STATUS_SUCCESS, done);
}

NTSTATUS ZwWriteFile(HANDLE FileHandle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                     ULONG Length, PLARGE_INTEGER ByteOffset, PULONG) {
  CheckIrqlAtMost("ZwWriteFile", PASSIVE_LEVEL);
  auto finish = Completion(IoStatusBlock);
  auto file = LookupHandleAs<FileObject>(FileHandle);
  if (!file) return finish(STATUS_INVALID_HANDLE, 0);
  NTSTATUS injected;
  if (Fault(FileOp::Write, &injected)) return finish(injected, 0);
  if (!file->writable() || file->directory()) return finish(STATUS_ACCESS_DENIED, 0);
  std::lock_guard<std::mutex> g(file->lock);
  int64_t offset;
  // The append marker takes the size from fstat at this moment, under this handle's lock only.
  if (ByteOffset && ByteOffset->LowPart == FILE_WRITE_TO_END_OF_FILE && ByteOffset->HighPart == -1) {
    struct stat st;
    if (::fstat(file->fd(), &st) != 0) return finish(STATUS_IO_DEVICE_ERROR, 0);
    offset = st.st_size;
  } else {
    offset = UsesFilePointer(ByteOffset) ? file->position : ByteOffset->QuadPart;
  }
  if (offset < 0) return finish(STATUS_INVALID_PARAMETER, 0);
  size_t done = 0;
  while (done < Length) {
    ssize_t r = ::pwrite(file->fd(), (const char*)Buffer + done, Length - done, (off_t)(offset + (int64_t)done));
    if (r < 0) {
      if (errno == EINTR) continue;
      // On failure, Information still reports the bytes already written, but the position is not
      // moved.
      return finish(errno == ENOSPC ? STATUS_DISK_FULL : STATUS_IO_DEVICE_ERROR, done);
    }
    done += (size_t)r;
  }
  file->position = offset + (int64_t)done;
  return finish(STATUS_SUCCESS, done);
}

NTSTATUS ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation, ULONG Length,
                                FILE_INFORMATION_CLASS FileInformationClass) {
  CheckIrqlAtMost("ZwQueryInformationFile", PASSIVE_LEVEL);
  auto finish = Completion(IoStatusBlock);
  auto file = LookupHandleAs<FileObject>(FileHandle);
  if (!file) return finish(STATUS_INVALID_HANDLE, 0);
  NTSTATUS injected;
  if (Fault(FileOp::Query, &injected)) return finish(injected, 0);
  std::lock_guard<std::mutex> g(file->lock);
  switch (FileInformationClass) {
    case FileStandardInformation: {
      if (Length < sizeof(FILE_STANDARD_INFORMATION)) return finish(STATUS_INFO_LENGTH_MISMATCH, 0);
      struct stat st;
      if (::fstat(file->fd(), &st) != 0) return finish(STATUS_IO_DEVICE_ERROR, 0);
      auto* info = static_cast<PFILE_STANDARD_INFORMATION>(FileInformation);
      RtlZeroMemory(info, sizeof *info);
      info->EndOfFile.QuadPart = file->directory() ? 0 : st.st_size;
      // Rounds up to whole 4096-byte units: an end of 5000 gives 8192; 0 gives 0. Directories
      // report an end of 0.
      info->AllocationSize.QuadPart = (info->EndOfFile.QuadPart + 4095) / 4096 * 4096;
      info->NumberOfLinks = 1;
      info->Directory = file->directory() ? TRUE : FALSE;
      return finish(STATUS_SUCCESS, sizeof *info);
    }
    case FilePositionInformation: {
      if (Length < sizeof(FILE_POSITION_INFORMATION)) return finish(STATUS_INFO_LENGTH_MISMATCH, 0);
      static_cast<PFILE_POSITION_INFORMATION>(FileInformation)->CurrentByteOffset.QuadPart = file->position;
      return finish(STATUS_SUCCESS, sizeof(FILE_POSITION_INFORMATION));
    }
    default:
      return finish(STATUS_INVALID_INFO_CLASS, 0);
  }
}

NTSTATUS ZwSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation, ULONG Length,
                              FILE_INFORMATION_CLASS FileInformationClass) {
  CheckIrqlAtMost("ZwSetInformationFile", PASSIVE_LEVEL);
  auto finish = Completion(IoStatusBlock);
  auto file = LookupHandleAs<FileObject>(FileHandle);
  if (!file) return finish(STATUS_INVALID_HANDLE, 0);
  // No injected failure applies here; a position change does not touch the host file.
  std::lock_guard<std::mutex> g(file->lock);
  switch (FileInformationClass) {
    case FilePositionInformation: {
      if (Length < sizeof(FILE_POSITION_INFORMATION)) return finish(STATUS_INFO_LENGTH_MISMATCH, 0);
      LONGLONG p = static_cast<PFILE_POSITION_INFORMATION>(FileInformation)->CurrentByteOffset.QuadPart;
      if (p < 0) return finish(STATUS_INVALID_PARAMETER, 0);
      file->position = p;
      return finish(STATUS_SUCCESS, 0);
    }
    case FileEndOfFileInformation: {
      if (Length < sizeof(FILE_END_OF_FILE_INFORMATION)) return finish(STATUS_INFO_LENGTH_MISMATCH, 0);
      if (!file->writable()) return finish(STATUS_ACCESS_DENIED, 0);
      LONGLONG e = static_cast<PFILE_END_OF_FILE_INFORMATION>(FileInformation)->EndOfFile.QuadPart;
      // Any ftruncate failure is reported as STATUS_INVALID_PARAMETER. The handle's position is
      // not changed by a new end of file.
      if (e < 0 || ::ftruncate(file->fd(), (off_t)e) != 0) return finish(STATUS_INVALID_PARAMETER, 0);
      return finish(STATUS_SUCCESS, 0);
    }
    default:
      return finish(STATUS_INVALID_INFO_CLASS, 0);
  }
}
