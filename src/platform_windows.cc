// The Windows side of the platform layer: Win32 calls, wide-character names
// and raw handles.

#include "platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

// Inside the tool names are UTF-8; the system gets UTF-16. The narrow
// command line and environment would be the ANSI code page's best fit,
// which turns a name it cannot hold into another file's name.
std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(),
                                 static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      &wide[0], size);
  return wide;
}

std::string Narrow(const wchar_t* text, std::size_t length) {
  if (length == 0) return std::string();
  int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length),
                                 nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &narrow[0],
                      size, nullptr, nullptr);
  return narrow;
}

std::string Narrow(const std::wstring& text) {
  return Narrow(text.data(), text.size());
}

bool StartsWith(const std::wstring& text, const wchar_t* start) {
  return text.compare(0, wcslen(start), start) == 0;
}

// The name as the system is given it: the full path with the \\?\ prefix,
// which lifts the 260-character limit of the Windows API. The full path is
// made by the system's own rules (the drive's current directory for C:LIST,
// forward slashes, . and ..); devices such as NUL stay as they are.
std::wstring SystemName(const std::string& name) {
  std::wstring wide = Wide(name);
  if (wide.empty() || StartsWith(wide, L"\\\\?\\")) return wide;
  DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return wide;
  std::wstring full(size, L'\0');
  DWORD length = GetFullPathNameW(wide.c_str(), size, &full[0], nullptr);
  if (length == 0 || length >= size) return wide;
  full.resize(length);
  if (StartsWith(full, L"\\\\.\\")) return full;
  if (StartsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::string Reason(DWORD error) {
  wchar_t* text = nullptr;
  DWORD size = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string reason =
      size > 0 ? Narrow(text, size) : "system error " + std::to_string(error);
  if (text != nullptr) LocalFree(text);
  while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n' ||
                             reason.back() == ' ' || reason.back() == '.'))
    reason.pop_back();
  return reason;
}

std::string LastReason() { return Reason(GetLastError()); }

HANDLE Handle(File file) { return reinterpret_cast<HANDLE>(file.handle); }

std::intptr_t Stored(HANDLE handle) {
  return reinterpret_cast<std::intptr_t>(handle);
}

// The console control handler runs on a thread of its own; the lock keeps
// it from removing the temporary file while the run is replacing the list.
// While the temporary file is open it is shared with nobody, so that no
// other run can take it for a stale one; it is then removed through its own
// handle.
CRITICAL_SECTION guard_lock;
std::wstring* guarded_name = nullptr;
HANDLE guarded_handle = INVALID_HANDLE_VALUE;
// The folder's lock file, cut to this size once the temporary file is gone,
// so that its record no longer names it.
HANDLE guarded_lock_file = INVALID_HANDLE_VALUE;
std::uint64_t guarded_cleared_size = 0;

BOOL WINAPI RemoveGuardedOnInterrupt(DWORD) {
  EnterCriticalSection(&guard_lock);
  if (guarded_name != nullptr) {
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = TRUE;
    if (guarded_handle == INVALID_HANDLE_VALUE ||
        !SetFileInformationByHandle(guarded_handle, FileDispositionInfo,
                                    &disposition, sizeof disposition))
      DeleteFileW(guarded_name->c_str());
    if (guarded_lock_file != INVALID_HANDLE_VALUE) {
      FILE_END_OF_FILE_INFO end = {};
      end.EndOfFile.QuadPart = static_cast<LONGLONG>(guarded_cleared_size);
      SetFileInformationByHandle(guarded_lock_file, FileEndOfFileInfo, &end,
                                 sizeof end);
    }
  }
  LeaveCriticalSection(&guard_lock);
  return FALSE;  // let the default handler end the process
}

bool Regular(HANDLE handle) { return GetFileType(handle) == FILE_TYPE_DISK; }

FileIdentity Identify(HANDLE handle) {
  FileIdentity identity;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return identity;
  identity.exists = true;
  identity.device = info.dwVolumeSerialNumber;
  identity.inode =
      (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return identity;
}

FileVersion Version(HANDLE handle) {
  FileVersion version;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return version;
  version.known = true;
  version.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  version.modified = static_cast<std::int64_t>(
      (std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
      info.ftLastWriteTime.dwLowDateTime);
  return version;
}

// Windows refuses to replace a file that another program (a virus scanner,
// an indexer) holds open; such holds are brief.
bool Transient(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
         error == ERROR_LOCK_VIOLATION;
}

void Unlock(File* file) {
  if (file->lock == -1) return;
  CloseHandle(reinterpret_cast<HANDLE>(file->lock));
  file->lock = -1;
}

// The folder lock's byte: far past the end of any file, so that a reader of
// the file is never stopped by it.
constexpr DWORD kLockOffsetHigh = 1u << 30;  // 2^62

}  // namespace

// The wide command line, split by the C runtime's rules, so that names in
// any script reach the tool as they were typed.
std::vector<std::string> Arguments(int, char**) {
  std::vector<std::string> words;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return words;
  for (int i = 1; i < count; ++i)
    words.push_back(Narrow(std::wstring(wide[i])));
  LocalFree(wide);
  return words;
}

const bool kEnvironmentIgnoresCase = true;
const std::int64_t kTimeUnitsPerSecond = 10000000;
const std::string_view kLineEnd = "\r\n";
const bool kQuotesAroundNames = true;

std::vector<std::string_view> EnvironmentEntries() {
  // The narrowed entries stay for the whole run, for the views to show.
  static std::vector<std::string> narrowed;
  narrowed.clear();
  wchar_t* block = GetEnvironmentStringsW();
  if (block != nullptr) {
    for (const wchar_t* entry = block; *entry != L'\0';
         entry += wcslen(entry) + 1)
      narrowed.push_back(Narrow(entry, wcslen(entry)));
    FreeEnvironmentStringsW(block);
  }
  return std::vector<std::string_view>(narrowed.begin(), narrowed.end());
}

TimeOfDay LocalTimeOfDay() {
  // The precise clock gives the fraction of the second in 100 ns units; the
  // local time of day is taken from the same reading.
  FILETIME utc;
  GetSystemTimePreciseAsFileTime(&utc);
  FILETIME local_time;
  SYSTEMTIME now;
  if (!FileTimeToLocalFileTime(&utc, &local_time) ||
      !FileTimeToSystemTime(&local_time, &now))
    GetLocalTime(&now);
  std::uint64_t ticks =
      (std::uint64_t{utc.dwHighDateTime} << 32) | utc.dwLowDateTime;
  TimeOfDay time;
  time.hours = now.wHour;
  time.minutes = now.wMinute;
  time.seconds = now.wSecond;
  time.hundredths = static_cast<int>(ticks % 10000000 / 100000);
  time.microseconds = static_cast<int>(ticks % 100000 / 10);
  return time;
}

namespace {

std::string WriteToHandle(HANDLE out, const std::string& bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    DWORD written = 0;
    if (!WriteFile(out, data, static_cast<DWORD>(left), &written, nullptr))
      return LastReason();
    if (written == 0) return Reason(ERROR_WRITE_FAULT);
    data += written;
    left -= written;
  }
  return "";
}

}  // namespace

// WriteFile on the handle itself: no text-mode translation of line ends.
void WriteToStandardOutput(const std::string& bytes) {
  static_cast<void>(WriteToHandle(GetStdHandle(STD_OUTPUT_HANDLE), bytes));
}

void WriteToStandardError(const std::string& bytes) {
  static_cast<void>(WriteToHandle(GetStdHandle(STD_ERROR_HANDLE), bytes));
}

std::string PrintToStandardOutput(const std::string& bytes) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE)
    return Reason(ERROR_INVALID_HANDLE);
  return WriteToHandle(out, bytes);
}

std::int64_t MonotonicMilliseconds() {
  return static_cast<std::int64_t>(GetTickCount64());
}

void SleepMilliseconds(int milliseconds) {
  Sleep(static_cast<DWORD>(milliseconds));
}

// Windows tells no stale handles apart; a server's replacement of a file
// shows as another failure.
bool IsStale(const std::string&) { return false; }

bool IsGoneWhileOpen(const std::string&) { return false; }

// Left to local Linux file systems, where it was tried.
bool TakesSecondWrites(File) { return false; }

// A handle the process was started without is no number a file can take.
bool PrepareStandardStreams() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  return out != nullptr && out != INVALID_HANDLE_VALUE;
}

void PrepareSignals() {
  InitializeCriticalSection(&guard_lock);
  SetConsoleCtrlHandler(RemoveGuardedOnInterrupt, TRUE);
}

void GuardTemporaryFile(const Folder& folder, const std::string& name,
                        File lock, std::uint64_t cleared_size) {
  std::wstring* next =
      name.empty() ? nullptr : new std::wstring(SystemName(folder.path + name));
  EnterCriticalSection(&guard_lock);
  std::wstring* old = guarded_name;
  guarded_name = next;
  guarded_lock_file = lock.IsOpen() ? Handle(lock) : INVALID_HANDLE_VALUE;
  guarded_cleared_size = cleared_size;
  LeaveCriticalSection(&guard_lock);
  delete old;
}

void HoldInterrupts() { EnterCriticalSection(&guard_lock); }

void ReleaseInterrupts() { LeaveCriticalSection(&guard_lock); }

std::string ResolveLinks(const std::string& name, FileAccess* access) {
  if (access != nullptr) *access = AccessOfName(name);
  return name;
}

std::string SystemPathForm(const std::string& name) {
  return Narrow(SystemName(name));
}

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
                         std::uint32_t, File* file, bool* created,
                         bool* foreign) {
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
        GetLastError() != ERROR_FILE_NOT_FOUND)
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

std::string WriteAt(File file, std::uint64_t offset, const char* bytes,
                    std::size_t size) {
  while (size > 0) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(Handle(file), bytes, chunk, &written, &at))
      return LastReason();
    if (written == 0) return Reason(ERROR_WRITE_FAULT);
    bytes += written;
    size -= written;
    offset += written;
  }
  return "";
}

// Windows' redirector checks names with the server as it opens them.
void RefreshNames(const std::string&, File) {}
void RefreshNames(const Folder&, File) {}

std::string Resize(File file, std::uint64_t size) {
  FILE_END_OF_FILE_INFO end = {};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(Handle(file), FileEndOfFileInfo, &end,
                                  sizeof end))
    return LastReason();
  return "";
}

// The folder's inherited permissions decide who may use a file there.
std::string SetAccess(File, const FileAccess&) { return ""; }

bool OwnedByThisProcess(const FileAccess&) { return true; }

bool IsPermissionRefused(const std::string& reason) {
  return reason == Reason(ERROR_ACCESS_DENIED);
}

bool InOwnGroups(std::uint32_t) { return true; }

std::string GroupName(std::uint32_t group) { return std::to_string(group); }

namespace {

std::int64_t TimeUnits(const FILETIME& time) {
  return static_cast<std::int64_t>((std::uint64_t{time.dwHighDateTime} << 32) |
                                   time.dwLowDateTime);
}

// When the file's status last changed (FILE_BASIC_INFO's ChangeTime), where
// the file system tells.
std::optional<std::int64_t> ChangeTime(HANDLE handle) {
  FILE_BASIC_INFO basic = {};
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic,
                                    sizeof basic) ||
      basic.ChangeTime.QuadPart == 0)
    return std::nullopt;
  return static_cast<std::int64_t>(basic.ChangeTime.QuadPart);
}

}  // namespace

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
  // A name made again within seconds of its removal may be given the old
  // file's creation time (the file systems' "tunnelling"): then this tells
  // the two files apart no better than their identities do.
  facts->made.reset();
  if (known) facts->made = TimeUnits(info.ftCreationTime);
  facts->changed = ChangeTime(handle);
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

std::optional<std::int64_t> StatusChangeOfOpenFile(File file) {
  return ChangeTime(Handle(file));
}

FileAccess AccessOfName(const std::string& name) {
  FileAccess access;
  DWORD attributes = GetFileAttributesW(SystemName(name).c_str());
  access.known = attributes != INVALID_FILE_ATTRIBUTES &&
                 !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  return access;
}

std::string RemoveUnheldFile(const Folder& folder, const std::string& name,
                             const FileIdentity& expected, bool* removed) {
  *removed = false;
  // Opened without sharing: a run that still has it open keeps it, and
  // nobody can open it while it is being removed.
  HANDLE handle = CreateFileW(SystemName(folder.path + name).c_str(),
                              DELETE | GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_SHARING_VIOLATION)
      return "";
    return Reason(error);
  }
  std::string reason;
  if (Regular(handle) && Identify(handle) == expected) {
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = TRUE;
    if (SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                   sizeof disposition))
      *removed = true;
    else
      reason = LastReason();
  }
  CloseHandle(handle);
  return reason;
}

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

FileVersion VersionOfOpenFile(File file) { return Version(Handle(file)); }

std::string Read(File file, char* buffer, std::size_t size, std::size_t* got) {
  DWORD read = 0;
  if (!ReadFile(Handle(file), buffer, static_cast<DWORD>(size), &read, nullptr))
    return LastReason();
  *got = read;
  return "";
}

std::string ReadAt(File file, std::uint64_t offset, char* buffer,
                   std::size_t size, std::size_t* got,
                   std::uint64_t known_end) {
  *got = 0;
  while (*got < size && (*got == 0 || offset + *got < known_end)) {
    OVERLAPPED at = {};
    std::uint64_t position = offset + *got;
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    std::size_t left = size - *got;
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD read = 0;
    if (!ReadFile(Handle(file), buffer + *got, chunk, &read, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return LastReason();
    }
    if (read == 0) break;
    *got += read;
  }
  return "";
}

std::string CopyRange(File, std::uint64_t, std::uint64_t, File,
                      std::uint64_t* copied) {
  // Copying between files is left to the caller's reads and writes.
  *copied = 0;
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
  EnterCriticalSection(&guard_lock);
  guarded_handle = handle;
  LeaveCriticalSection(&guard_lock);
  file->handle = Stored(handle);
  file->identity = Identify(handle);
  return "";
}

void ReleaseLock(File* file) { Unlock(file); }

std::string CopyOwnerAndMode(File model, File target) {
  // The new file takes the folder's inherited permissions, as any file made
  // there would, and the old list's attributes.
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                          FILE_ATTRIBUTE_ARCHIVE |
                          FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  BY_HANDLE_FILE_INFORMATION wanted;
  BY_HANDLE_FILE_INFORMATION made;
  if (!GetFileInformationByHandle(Handle(model), &wanted) ||
      !GetFileInformationByHandle(Handle(target), &made))
    return LastReason();
  if ((wanted.dwFileAttributes & kKept) == (made.dwFileAttributes & kKept))
    return "";
  FILE_BASIC_INFO basic = {};  // zero times: left as they are
  basic.FileAttributes = wanted.dwFileAttributes & kKept;
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(Handle(target), FileBasicInfo, &basic,
                                  sizeof basic))
    return LastReason();
  return "";
}

std::string Write(File file, const char* bytes, std::size_t size) {
  while (size > 0) {
    DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(Handle(file), bytes, chunk, &written, nullptr))
      return LastReason();
    if (written == 0) return Reason(ERROR_WRITE_FAULT);
    bytes += written;
    size -= written;
  }
  return "";
}

std::string Sync(File file) {
  if (!FlushFileBuffers(Handle(file))) return LastReason();
  return "";
}

std::string Close(File* file) {
  HANDLE handle = Handle(*file);
  file->handle = -1;
  file->identity = FileIdentity();
  file->version = FileVersion();
  file->access = FileAccess();
  if (handle == guarded_handle) {
    EnterCriticalSection(&guard_lock);
    guarded_handle = INVALID_HANDLE_VALUE;
    LeaveCriticalSection(&guard_lock);
  }
  std::string reason;
  if (!CloseHandle(handle)) reason = LastReason();
  Unlock(file);
  return reason;
}

std::string Remove(const std::string& name) {
  if (!DeleteFileW(SystemName(name).c_str())) return LastReason();
  return "";
}

std::string RemoveOwnFile(const Folder& folder, const std::string& name,
                          const FileIdentity& expected) {
  const std::string path = folder.path + name;
  if (!(IdentifyInFolder(folder, name, false) == expected)) return "";
  return Remove(path);
}

std::string ReplaceLockedFile(const Folder& folder, const std::string& from,
                              const std::string& to, File* locked,
                              File* temporary, bool* to_was_replaced) {
  *to_was_replaced = false;
  // The last look at the name: the list must still be the file read.
  if (!(IdentifyInFolder(folder, to, true) == locked->identity)) {
    *to_was_replaced = true;
    return "";
  }
  // Windows will not replace a file that is open, so the list is closed
  // first; the folder's lock stays held until the replacement is done.
  HANDLE handle = Handle(*locked);
  locked->handle = -1;
  CloseHandle(handle);
  std::wstring source = SystemName(folder.path + from);
  std::wstring target = SystemName(folder.path + to);
  DWORD error = ERROR_SUCCESS;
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
  if (error != ERROR_SUCCESS) return Reason(error);
  Unlock(temporary);
  return "";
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

std::string OpenResultFile(const std::string& name, const FileIdentity&,
                           File* file, bool* created) {
  std::wstring wide = SystemName(name);
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  *created = false;
  // Devices such as NUL are opened, never made; Windows has no rule for
  // files of other users in shared folders that creating would bring in.
  HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE, share, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE &&
      GetLastError() == ERROR_FILE_NOT_FOUND) {
    handle = CreateFileW(wide.c_str(), GENERIC_WRITE, share, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    *created = handle != INVALID_HANDLE_VALUE;
  }
  if (handle == INVALID_HANDLE_VALUE) return LastReason();
  file->handle = Stored(handle);
  return "";
}

// Links and owners in shared folders are the POSIX systems' concern: the
// folder's inherited permissions decide who may put what there.
FileIdentity LookAtResultName(const std::string& name, std::string* refusal) {
  refusal->clear();
  return IdentifyName(name);
}

std::string WriteResult(File file, const char* bytes, std::size_t size,
                        const std::string&) {
  return Write(file, bytes, size);
}

std::string CutAndClose(File* file, std::uint64_t size) {
  HANDLE handle = Handle(*file);
  std::string reason;
  if (GetFileType(handle) == FILE_TYPE_DISK) {
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(handle, end, nullptr, FILE_BEGIN) ||
        !SetEndOfFile(handle))
      reason = LastReason();
    // The list loses the line for good once it is replaced, so the line
    // must be on the device in the result file first.
    if (reason.empty() && !FlushFileBuffers(handle)) reason = LastReason();
  }
  std::string close_reason = Close(file);
  return reason.empty() ? close_reason : reason;
}

FileIdentity IdentifyName(const std::string& name) {
  HANDLE handle =
      CreateFileW(SystemName(name).c_str(), 0,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return FileIdentity();
  FileIdentity identity =
      GetFileType(handle) == FILE_TYPE_DISK ? Identify(handle) : FileIdentity();
  CloseHandle(handle);
  return identity;
}

FileIdentity IdentifyOpenFile(File file) { return Identify(Handle(file)); }

}  // namespace platform
