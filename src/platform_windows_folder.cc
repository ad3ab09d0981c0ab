// The Windows side of the platform layer, within the list's folder: the
// folder itself, the lock file and its lock, the list, the temporary file,
// and the replacement of the list.

// rand_s, the system's random source, is declared only where asked for.
#define _CRT_RAND_S
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "platform.h"
#include "platform_windows_internal.h"

namespace platform {
namespace {

// Windows refuses to replace a file that another program (a virus scanner,
// an indexer) holds open; such holds are brief.
bool Transient(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
         error == ERROR_LOCK_VIOLATION;
}

// The folder lock's byte: far past the end of any file, so that a reader of
// the file is never stopped by it.
constexpr DWORD kLockOffsetHigh = 1u << 30;  // 2^62

}  // namespace

// The Win32 calls take whole paths only (NtCreateFile's RootDirectory,
// which would open a name within an open folder, is the native API's): the
// folder is named anew at every step. An open lock file cannot be renamed
// or removed there, since no run shares it for deletion, so the folder's
// lock file is never replaced under a run.
std::string OpenFolder(const std::string& path, Folder* folder) {
  folder->path = path;
  folder->open = true;
  return "";
}

void CloseFolder(Folder* folder) { folder->open = false; }

std::string FolderLockName(const std::string& list_location) {
  std::string::size_type separator = list_location.find_last_of("\\/:");
  if (separator == std::string::npos) return "PICKLINE.LCK";
  return list_location.substr(0, separator + 1) + "PICKLINE.LCK";
}

std::string LastComponent(const std::string& name) {
  std::string::size_type separator = name.find_last_of("\\/:");
  return separator == std::string::npos ? name : name.substr(separator + 1);
}

std::string OpenLockFile(const Folder& folder, const std::string& name,
                         std::uint32_t, bool may_create, File* file,
                         bool* created, bool* foreign) {
  *created = false;
  *foreign = false;
  std::wstring wide = SystemName(folder.path + name);
  // A link or junction is opened as itself, never followed, and refused.
  const DWORD access = GENERIC_READ | GENERIC_WRITE;
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int turn = 0; turn < 100 && handle == INVALID_HANDLE_VALUE; ++turn) {
    handle = CreateFileW(wide.c_str(), access, share, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle != INVALID_HANDLE_VALUE ||
        GetLastError() != ERROR_FILE_NOT_FOUND || !may_create)
      break;
    handle = CreateFileW(wide.c_str(), access, share, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (handle != INVALID_HANDLE_VALUE) *created = true;
    if (handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
      break;
  }
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      *foreign = true;
      return "";
    }
    return Reason(error);
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) {
    std::string reason = LastReason();
    CloseHandle(handle);
    return reason;
  }
  if (!Regular(handle) ||
      (info.dwFileAttributes &
       (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    CloseHandle(handle);
    *foreign = true;
    return "";
  }
  file->handle = Stored(handle);
  file->regular = true;
  file->links = info.nNumberOfLinks;
  file->identity = Identify(handle);
  file->version = Version(handle);
  return "";
}

std::string TryLockFile(File file, bool* held) {
  *held = false;
  OVERLAPPED at = {};
  at.OffsetHigh = kLockOffsetHigh;
  if (LockFileEx(Handle(file),
                 LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                 &at))
    return "";
  DWORD error = GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
    *held = true;
    return "";
  }
  return Reason(error);
}

std::string WaitForLockFile(File file, const std::string& notice) {
  // A handle opened for plain I/O can only be waited on for good, so the
  // first two seconds are spent trying.
  std::int64_t deadline = MonotonicMilliseconds() + 2000;
  for (;;) {
    bool held = false;
    std::string reason = TryLockFile(file, &held);
    if (!reason.empty() || !held) return reason;
    if (MonotonicMilliseconds() >= deadline) break;
    Sleep(5);
  }
  WriteToStandardError(notice);
  OVERLAPPED at = {};
  at.OffsetHigh = kLockOffsetHigh;
  if (!LockFileEx(Handle(file), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at))
    return LastReason();
  return "";
}

// Windows' redirector checks names with the server as it opens them.
void RefreshNames(const std::string&, File) {}
bool RefreshNames(const Folder&, File) { return false; }

bool LookAtName(const Folder& folder, const std::string& name, File* facts) {
  HANDLE handle = CreateFileW(
      SystemName(folder.path + name).c_str(), 0,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
      nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool known = GetFileInformationByHandle(handle, &info) != 0;
  facts->identity = Identify(handle);
  facts->regular = known && Regular(handle) &&
                   !(info.dwFileAttributes &
                     (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY));
  facts->links = known ? info.nNumberOfLinks : 0;
  CloseHandle(handle);
  return true;
}

FileIdentity IdentifyInFolder(const Folder& folder, const std::string& name,
                              bool follow_links) {
  HANDLE handle =
      CreateFileW(SystemName(folder.path + name).c_str(), 0,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS |
                      (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                  nullptr);
  if (handle == INVALID_HANDLE_VALUE) return FileIdentity();
  FileIdentity identity = Identify(handle);
  CloseHandle(handle);
  return identity;
}

FileIdentity IdentifyFolder(const Folder& folder) {
  return IdentifyName(folder.path.empty() ? "." : folder.path);
}

// Files here carry no mark a run can read back (MarkTemporaryFile), so no
// leftover is ever proven, and every one is left as it is.
std::string RemoveLeftover(const Folder&, const std::string&,
                           const FileIdentity[2], const std::string&,
                           bool* removed) {
  *removed = false;
  return "";
}

std::string MarkTemporaryFile(File, const std::string&) {
  return Reason(ERROR_NOT_SUPPORTED);
}

std::string RandomToken() {
  std::string token;
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 2; ++i) {
    unsigned int value = 0;
    if (rand_s(&value) != 0) return "";
    for (int shift = 28; shift >= 0; shift -= 4)
      token += kDigits[(value >> shift) & 15];
  }
  return token;
}

const bool kListOpensWithoutLinks = false;

std::string OpenListFile(const Folder& folder, const std::string& name,
                         File* file) {
  std::wstring wide = SystemName(folder.path + name);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return "Is a directory";
  // Windows would refuse to replace it only at the very end, after the
  // result files were written.
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_READONLY))
    return "it is read-only";
  // The folder's lock keeps other runs out; the list is shared for reading
  // so that other programs may still read it meanwhile.
  HANDLE handle = CreateFileW(
      wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastReason();
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    return "not a regular file";
  }
  file->handle = Stored(handle);
  file->identity = Identify(handle);
  file->version = Version(handle);
  return "";
}

// Windows makes no file without a name.
std::string CreateUnnamedFile(const Folder&, File*, bool* supported) {
  *supported = false;
  return "";
}

std::string NameUnnamedFile(const Folder&, File, const std::string&,
                            bool* taken) {
  *taken = false;
  return Reason(ERROR_NOT_SUPPORTED);
}

std::string CreateTemporaryFile(const Folder& folder, const std::string& name,
                                File* file, bool* taken) {
  *taken = false;
  std::wstring wide = SystemName(folder.path + name);
  HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ||
        error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
      // Something stands under the name (a folder too says "access
      // denied"): it is left alone.
      if (GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) {
        *taken = true;
        return "";
      }
    }
    return Reason(error);
  }
  GuardHandle(handle);
  file->handle = Stored(handle);
  file->identity = Identify(handle);
  return "";
}

void ReleaseLock(File* file) { Unlock(file); }

std::string RemoveOwnFile(const Folder& folder, const std::string& name,
                          const FileIdentity& expected) {
  const std::string path = folder.path + name;
  if (!(IdentifyInFolder(folder, name, false) == expected)) return "";
  return Remove(path);
}

Replacement ReplaceLockedFile(const Folder& folder, const std::string& from,
                              const std::string& to, File* locked,
                              File* temporary, bool /*trade_refused_before*/,
                              std::string* reason) {
  reason->clear();
  // The last look at the name: the list must still be the file read.
  if (!(IdentifyInFolder(folder, to, true) == locked->identity))
    return Replacement::kToReplaced;
  // Windows will not replace a file that is open, so the list is closed
  // first; the folder's lock stays held until the replacement is done.
  HANDLE handle = Handle(*locked);
  locked->handle = -1;
  CloseHandle(handle);
  std::wstring source = SystemName(folder.path + from);
  std::wstring target = SystemName(folder.path + to);
  DWORD error = ERROR_SUCCESS;
  // MOVEFILE_WRITE_THROUGH returns only once the move is on the device, and
  // reports a failed flush as a failed move.
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (MoveFileExW(source.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      error = ERROR_SUCCESS;
      break;
    }
    error = GetLastError();
    if (!Transient(error)) break;
    Sleep(50);
  }
  Unlock(locked);
  if (error != ERROR_SUCCESS) {
    *reason = Reason(error);
    // A move made but not flushed: the old list, closed, cannot be put
    // back.
    return IdentifyInFolder(folder, to, false) == temporary->identity
               ? Replacement::kUnsure
               : Replacement::kNotDone;
  }
  Unlock(temporary);
  return Replacement::kDone;
}

std::string OpenForAppending(const Folder& folder, const std::string& name,
                             File* file) {
  HANDLE handle = CreateFileW(
      SystemName(folder.path + name).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastReason();
  file->handle = Stored(handle);
  file->identity = Identify(handle);
  return "";
}

}  // namespace platform
