// The Windows side of the platform layer: Win32 calls, wide-character names
// and raw handles. This file has the open files (reading, writing, their
// identity and attributes), names taken as paths, and the result files;
// platform_windows_folder.cc the steps within the list's folder and the
// locks, platform_windows_process.cc what belongs to the process.

#include <cstring>
#include <optional>
#include <string>

#include "platform.h"
#include "platform_windows_internal.h"

// After windows.h, which the internal header includes as it needs it.
#include <aclapi.h>

namespace platform {
namespace {

bool StartsWith(const std::wstring& text, const wchar_t* start) {
  return text.compare(0, wcslen(start), start) == 0;
}

}  // namespace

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

namespace {

// Whether the file open as `handle` (with READ_CONTROL) belongs to the user
// who runs the tool, to the system or to the administrators.
bool BelongsToUserOrSystem(HANDLE handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                      &owner, nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS)
    return false;
  bool allowed =
      owner != nullptr && (IsWellKnownSid(owner, WinLocalSystemSid) ||
                           IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
  HANDLE token = nullptr;
  if (!allowed && owner != nullptr &&
      OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    alignas(TOKEN_USER) unsigned char buffer[256];
    DWORD size = 0;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size))
      allowed =
          EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid) != 0;
    CloseHandle(token);
  }
  LocalFree(descriptor);
  return allowed;
}

}  // namespace

HANDLE OpenWithoutForeignLinks(const std::wstring& name, DWORD access,
                               DWORD share, DWORD disposition, DWORD flags,
                               std::string* refusal) {
  refusal->clear();
  HANDLE handle = CreateFileW(name.c_str(), access, share, nullptr, disposition,
                              flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return handle;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    return handle;
  CloseHandle(handle);
  // The link itself, once more, to read its owner.
  HANDLE link = CreateFileW(
      name.c_str(), READ_CONTROL,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
      nullptr);
  const bool allowed =
      link != INVALID_HANDLE_VALUE && BelongsToUserOrSystem(link);
  if (link != INVALID_HANDLE_VALUE) CloseHandle(link);
  if (!allowed) {
    *refusal = "it is a symbolic link of another user's";
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // Followed: Win32 gives no way to open the target of the very link
  // looked at, but only the user, the system and the administrators may
  // make symbolic links (SeCreateSymbolicLinkPrivilege) unless the machine
  // is in developer mode.
  return CreateFileW(name.c_str(), access, share, nullptr,
                     disposition == CREATE_NEW ? OPEN_EXISTING : disposition,
                     flags, nullptr);
}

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

// Windows tells no stale handles apart; a server's replacement of a file
// shows as another failure.
bool IsStale(const std::string&) { return false; }

bool IsGoneWhileOpen(const std::string&) { return false; }

// Left to local Linux file systems, where it was tried.
bool TakesSecondWrites(File) { return false; }

bool TakeForSharedFuseClient(File) { return false; }

bool IsPermissionRefused(const std::string& reason) {
  return reason == Reason(ERROR_ACCESS_DENIED);
}

// A file with a second name may be a co-user's way to a file of the
// user's; Windows tells no folder's writers apart from the handle, so such
// a result file is refused wherever it lies.
constexpr char kMoreNames[] =
    "it has more than one name (a hard link); name one that has one";

std::string ResolveLinks(const std::string& name, FileAccess* access,
                         std::string* refusal) {
  if (refusal != nullptr) refusal->clear();
  if (access != nullptr) *access = AccessOfName(name);
  // A link, which only a link's look shows, is followed by the later
  // opens only where it may be.
  const std::wstring wide = SystemName(name);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (refusal != nullptr && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    HANDLE handle = OpenWithoutForeignLinks(
        wide, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, refusal);
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    if (!refusal->empty() && access != nullptr) *access = FileAccess();
  }
  return name;
}

std::string SystemPathForm(const std::string& name) {
  return Narrow(SystemName(name));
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

FileAccess AccessOfName(const std::string& name) {
  FileAccess access;
  DWORD attributes = GetFileAttributesW(SystemName(name).c_str());
  access.known = attributes != INVALID_FILE_ATTRIBUTES &&
                 !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  return access;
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
  ForgetGuardedHandle(handle);
  std::string reason;
  if (!CloseHandle(handle)) reason = LastReason();
  Unlock(file);
  return reason;
}

std::string Remove(const std::string& name) {
  if (!DeleteFileW(SystemName(name).c_str())) return LastReason();
  return "";
}

std::string OpenResultFile(const std::string& name, ResultPlace* place,
                           File* file, bool* created) {
  // Win32 names files by whole paths only: nothing is kept but the look.
  const FileIdentity seen = place->seen;
  std::wstring wide = SystemName(name);
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  *created = false;
  std::string refusal;
  // Devices such as NUL are opened, never made; Windows has no rule for
  // files of other users in shared folders that creating would bring in.
  // A link is followed only where it may be, and a file is made only where
  // nothing stands under the name.
  HANDLE handle =
      OpenWithoutForeignLinks(wide, GENERIC_WRITE, share, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, &refusal);
  if (handle == INVALID_HANDLE_VALUE && refusal.empty() &&
      GetLastError() == ERROR_FILE_NOT_FOUND) {
    handle = CreateFileW(wide.c_str(), GENERIC_WRITE, share, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    *created = handle != INVALID_HANDLE_VALUE;
  }
  if (!refusal.empty()) return refusal;
  if (handle == INVALID_HANDLE_VALUE) return LastReason();
  // Checked on the handle: the file that was looked at, with one name.
  std::string reason;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) == FILE_TYPE_DISK &&
      GetFileInformationByHandle(handle, &info)) {
    if (seen.exists && !(Identify(handle) == seen))
      reason = "it was replaced while the run looked at it";
    else if (info.nNumberOfLinks > 1)
      reason = kMoreNames;
  }
  if (!reason.empty()) {
    CloseHandle(handle);
    if (*created) DeleteFileW(wide.c_str());
    *created = false;
    return reason;
  }
  file->handle = Stored(handle);
  return "";
}

// The folder's inherited permissions decide who may put what there; a
// link is followed only as OpenWithoutForeignLinks follows it.
ResultPlace::~ResultPlace() { ForgetResultPlace(this); }

void ForgetResultPlace(ResultPlace* place) { place->seen = FileIdentity(); }

FileIdentity LookAtResultName(const std::string& name, std::string* refusal,
                              ResultPlace* place, const ResultPlace*) {
  ForgetResultPlace(place);
  refusal->clear();
  HANDLE handle = OpenWithoutForeignLinks(
      SystemName(name), 0,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS, refusal);
  if (handle == INVALID_HANDLE_VALUE) return FileIdentity();
  FileIdentity identity;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) == FILE_TYPE_DISK &&
      GetFileInformationByHandle(handle, &info)) {
    identity = Identify(handle);
    if (info.nNumberOfLinks > 1 &&
        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      *refusal = kMoreNames;
      identity = FileIdentity();
    }
  }
  CloseHandle(handle);
  place->seen = identity;
  return identity;
}

std::string RemoveOwnResultFile(const std::string& name,
                                const FileIdentity& expected) {
  // Through a handle of the very file compared, a link never followed.
  HANDLE handle = CreateFileW(
      SystemName(name).c_str(), DELETE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return GetLastError() == ERROR_FILE_NOT_FOUND ? "" : LastReason();
  std::string reason;
  if (Identify(handle) == expected) {
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                    sizeof disposition))
      reason = LastReason();
  }
  CloseHandle(handle);
  return reason;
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
