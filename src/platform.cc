#include "platform.h"

namespace platform {

// Both systems' C runtimes hand over the arguments already split into words,
// with quotes taken off.
std::vector<std::string> Arguments(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  return words;
}

}  // namespace platform

#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

// Names are passed through as the bytes the user gave, in the system's ANSI
// code page, the same one the narrow command line and environment use.
std::wstring Wide(const std::string& name) {
  if (name.empty()) return std::wstring();
  int size = MultiByteToWideChar(CP_ACP, 0, name.data(),
                                 static_cast<int>(name.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()),
                      &wide[0], size);
  return wide;
}

std::string Reason(DWORD error) {
  char* text = nullptr;
  DWORD size = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string reason = size > 0 ? std::string(text, size)
                                : "system error " + std::to_string(error);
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
CRITICAL_SECTION guard_lock;
std::wstring* guarded_name = nullptr;

BOOL WINAPI RemoveGuardedOnInterrupt(DWORD) {
  EnterCriticalSection(&guard_lock);
  if (guarded_name != nullptr) DeleteFileW(guarded_name->c_str());
  LeaveCriticalSection(&guard_lock);
  return FALSE;  // let the default handler end the process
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

// Windows refuses to replace a file that another program (a virus scanner,
// an indexer) holds open; such holds are brief.
bool Transient(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
         error == ERROR_LOCK_VIOLATION;
}

// A lock that is never renamed: a named mutex for the list's full path,
// which the system releases when the process dies.
HANDLE LockFor(const std::string& name, std::string* reason) {
  std::wstring wide = Wide(name);
  DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  std::wstring full(size, L'\0');
  if (size == 0 ||
      GetFullPathNameW(wide.c_str(), size, &full[0], nullptr) == 0) {
    *reason = LastReason();
    return nullptr;
  }
  full.resize(wcslen(full.c_str()));
  CharUpperBuffW(&full[0], static_cast<DWORD>(full.size()));
  std::wstring mutex_name = L"Local\\pickline-";
  for (wchar_t c : full) mutex_name += (c == L'\\') ? L'/' : c;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, mutex_name.c_str());
  if (mutex == nullptr) {
    *reason = LastReason();
    return nullptr;
  }
  DWORD waited = WaitForSingleObject(mutex, INFINITE);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    *reason = LastReason();
    CloseHandle(mutex);
    return nullptr;
  }
  return mutex;
}

void ReleaseLock(HANDLE mutex) {
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

void Unlock(File* file) {
  if (file->lock == -1) return;
  ReleaseLock(reinterpret_cast<HANDLE>(file->lock));
  file->lock = -1;
}

}  // namespace

const bool kEnvironmentIgnoresCase = true;

std::vector<std::string> EnvironmentEntries() {
  std::vector<std::string> entries;
  char* block = GetEnvironmentStringsA();
  if (block == nullptr) return entries;
  for (const char* entry = block; *entry != '\0';
       entry += std::strlen(entry) + 1)
    entries.emplace_back(entry);
  FreeEnvironmentStringsA(block);
  return entries;
}

TimeOfDay LocalTimeOfDay() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  TimeOfDay time;
  time.hours = now.wHour;
  time.minutes = now.wMinute;
  time.seconds = now.wSecond;
  time.hundredths = now.wMilliseconds / 10;
  return time;
}

void WriteToStandardOutput(const std::string& bytes) {
  // WriteFile on the handle itself: no text-mode translation of line ends.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    DWORD written = 0;
    if (!WriteFile(out, data, static_cast<DWORD>(left), &written, nullptr) ||
        written == 0)
      return;
    data += written;
    left -= written;
  }
}

void PrepareSignals() {
  InitializeCriticalSection(&guard_lock);
  SetConsoleCtrlHandler(RemoveGuardedOnInterrupt, TRUE);
}

void GuardTemporaryFile(const std::string& name) {
  std::wstring* next = name.empty() ? nullptr : new std::wstring(Wide(name));
  EnterCriticalSection(&guard_lock);
  std::wstring* old = guarded_name;
  guarded_name = next;
  LeaveCriticalSection(&guard_lock);
  delete old;
}

void HoldInterrupts() { EnterCriticalSection(&guard_lock); }

void ReleaseInterrupts() { LeaveCriticalSection(&guard_lock); }

std::string ResolveLinks(const std::string& name) { return name; }

std::string OpenListFile(const std::string& name, File* file) {
  std::wstring wide = Wide(name);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return "Is a directory";
  std::string reason;
  HANDLE lock = LockFor(name, &reason);
  if (lock == nullptr) return reason;
  HANDLE handle = CreateFileW(
      wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    reason = LastReason();
    ReleaseLock(lock);
    return reason;
  }
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    ReleaseLock(lock);
    return "not a regular file";
  }
  file->handle = Stored(handle);
  file->lock = Stored(lock);
  return "";
}

std::string Read(File file, char* buffer, std::size_t size, std::size_t* got) {
  DWORD read = 0;
  if (!ReadFile(Handle(file), buffer, static_cast<DWORD>(size), &read, nullptr))
    return LastReason();
  *got = read;
  return "";
}

std::string Rewind(File file) {
  LARGE_INTEGER start = {};
  if (!SetFilePointerEx(Handle(file), start, nullptr, FILE_BEGIN))
    return LastReason();
  return "";
}

std::string CreateTemporaryFile(const std::string& name, File* file) {
  std::wstring wide = Wide(name);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
      return "exists and is not a regular file";
    // Deleting a link deletes the link, never what it points to.
    if (attributes & FILE_ATTRIBUTE_READONLY)
      SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!DeleteFileW(wide.c_str())) return LastReason();
  }
  HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastReason();
  file->handle = Stored(handle);
  return "";
}

std::string CopyOwnerAndMode(File, File) {
  // The new file takes the directory's inherited permissions, as any file
  // created there would.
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
  std::string reason;
  if (!CloseHandle(handle)) reason = LastReason();
  Unlock(file);
  return reason;
}

std::string Remove(const std::string& name) {
  if (!DeleteFileW(Wide(name).c_str())) return LastReason();
  return "";
}

std::string ReplaceLockedFile(const std::string& from, const std::string& to,
                              File* locked) {
  // Windows will not replace a file that is open, so the list is closed
  // first; the named lock stays held until the replacement is done.
  HANDLE handle = Handle(*locked);
  locked->handle = -1;
  CloseHandle(handle);
  std::wstring source = Wide(from);
  std::wstring target = Wide(to);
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
  return error == ERROR_SUCCESS ? "" : Reason(error);
}

std::string WriteWholeFile(const std::string& name, const std::string& bytes) {
  HANDLE handle = CreateFileW(Wide(name).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastReason();
  File file;
  file.handle = Stored(handle);
  std::string reason = Write(file, bytes.data(), bytes.size());
  if (reason.empty() && GetFileType(handle) == FILE_TYPE_DISK &&
      !SetEndOfFile(handle))
    reason = LastReason();
  // The list loses the line for good once it is replaced, so the line must
  // be on the device in the result file first.
  if (reason.empty() && GetFileType(handle) == FILE_TYPE_DISK &&
      !FlushFileBuffers(handle))
    reason = LastReason();
  std::string close_reason = Close(&file);
  return reason.empty() ? close_reason : reason;
}

FileIdentity IdentifyName(const std::string& name) {
  HANDLE handle =
      CreateFileW(Wide(name).c_str(), 0,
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

#else

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

extern char** environ;

namespace platform {
namespace {

std::string Reason(int error_number) { return std::strerror(error_number); }

std::string LastReason() { return Reason(errno); }

int Fd(File file) { return static_cast<int>(file.handle); }

// The signal handler may only use what is async-signal-safe, so the guarded
// name lives in a fixed buffer rather than in a std::string.
char guarded_name[PATH_MAX + 1];
volatile sig_atomic_t guarded = 0;

const int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

void RemoveGuardedAndDie(int signal_number) {
  if (guarded) unlink(guarded_name);
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kInterrupts) sigaddset(&set, s);
  return set;
}

std::string DirectoryOf(const std::string& name) {
  std::string::size_type slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return name.substr(0, slash);
}

}  // namespace

const bool kEnvironmentIgnoresCase = false;

std::vector<std::string> EnvironmentEntries() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    entries.emplace_back(*entry);
  return entries;
}

TimeOfDay LocalTimeOfDay() {
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local = {};
  localtime_r(&now.tv_sec, &local);
  TimeOfDay time;
  time.hours = local.tm_hour;
  time.minutes = local.tm_min;
  time.seconds = local.tm_sec > 59 ? 59 : local.tm_sec;
  time.hundredths = static_cast<int>(now.tv_nsec / 10000000);
  return time;
}

void WriteToStandardOutput(const std::string& bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = write(STDOUT_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

void PrepareSignals() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  struct sigaction action = {};
  action.sa_handler = RemoveGuardedAndDie;
  action.sa_mask = InterruptSet();
  for (int s : kInterrupts) {
    struct sigaction old = {};
    // An interrupt the caller chose to ignore stays ignored.
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(s, &action, nullptr);
  }
}

void GuardTemporaryFile(const std::string& name) {
  sigset_t set = InterruptSet();
  sigset_t old;
  sigprocmask(SIG_BLOCK, &set, &old);
  guarded = 0;
  if (!name.empty() && name.size() <= PATH_MAX) {
    std::memcpy(guarded_name, name.c_str(), name.size() + 1);
    guarded = 1;
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

void HoldInterrupts() {
  sigset_t set = InterruptSet();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

void ReleaseInterrupts() {
  sigset_t set = InterruptSet();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

std::string ResolveLinks(const std::string& name) {
  struct stat info = {};
  if (lstat(name.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return name;
  char* real = realpath(name.c_str(), nullptr);
  if (real == nullptr) return name;
  std::string resolved = real;
  free(real);
  return resolved;
}

std::string OpenListFile(const std::string& name, File* file) {
  for (;;) {
    // O_NONBLOCK keeps a pipe from stalling the open; it is refused below.
    int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return LastReason();
    struct stat opened = {};
    if (fstat(fd, &opened) != 0) {
      std::string reason = LastReason();
      close(fd);
      return reason;
    }
    if (!S_ISREG(opened.st_mode)) {
      close(fd);
      return S_ISDIR(opened.st_mode) ? Reason(EISDIR) : "not a regular file";
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int locked;
    do {
      locked = flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      std::string reason = LastReason();
      close(fd);
      return reason;
    }
    // Another run may have replaced the list while this one waited for the
    // lock; the lock then guards a file that no longer has the name.
    struct stat named = {};
    if (stat(name.c_str(), &named) != 0) {
      std::string reason = LastReason();
      close(fd);
      return reason;
    }
    if (named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
      file->handle = fd;
      return "";
    }
    close(fd);
  }
}

std::string Read(File file, char* buffer, std::size_t size, std::size_t* got) {
  for (;;) {
    ssize_t n = read(Fd(file), buffer, size);
    if (n >= 0) {
      *got = static_cast<std::size_t>(n);
      return "";
    }
    if (errno != EINTR) return LastReason();
  }
}

std::string Rewind(File file) {
  if (lseek(Fd(file), 0, SEEK_SET) != 0) return LastReason();
  return "";
}

std::string CreateTemporaryFile(const std::string& name, File* file) {
  struct stat existing = {};
  if (lstat(name.c_str(), &existing) == 0) {
    if (!S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode))
      return "exists and is not a regular file";
    if (unlink(name.c_str()) != 0) return LastReason();
  }
  int fd = open(name.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return LastReason();
  file->handle = fd;
  return "";
}

std::string CopyOwnerAndMode(File model, File target) {
  struct stat info = {};
  if (fstat(Fd(model), &info) != 0) return LastReason();
  // Only root may give a file away; for anybody else the new file already
  // has the only owner it can have.
  if (geteuid() == 0 && fchown(Fd(target), info.st_uid, info.st_gid) != 0)
    return LastReason();
  if (fchmod(Fd(target), info.st_mode & 07777) != 0) return LastReason();
  return "";
}

std::string Write(File file, const char* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(Fd(file), bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastReason();
    }
    if (n == 0) return Reason(EIO);
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return "";
}

std::string Sync(File file) {
  if (fsync(Fd(file)) != 0) return LastReason();
  return "";
}

std::string Close(File* file) {
  int fd = Fd(*file);
  file->handle = -1;
  // Linux releases the descriptor even when close reports an error, so a
  // retry on EINTR could close somebody else's descriptor.
  if (close(fd) != 0 && errno != EINTR) return LastReason();
  return "";
}

std::string Remove(const std::string& name) {
  if (unlink(name.c_str()) != 0) return LastReason();
  return "";
}

std::string ReplaceLockedFile(const std::string& from, const std::string& to,
                              File* locked) {
  // The lock is held across the rename, so no other run reads the old list
  // after this one has taken its line out.
  std::string reason;
  if (rename(from.c_str(), to.c_str()) != 0) reason = LastReason();
  Close(locked);
  if (!reason.empty()) return reason;
  int directory =
      open(DirectoryOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    fsync(directory);
    close(directory);
  }
  return "";
}

std::string WriteWholeFile(const std::string& name, const std::string& bytes) {
  // Writing over the old contents and cutting the rest costs far less than
  // truncating first, which makes the file system drop and reallocate its
  // blocks.
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return LastReason();
  File file;
  file.handle = fd;
  std::string reason = Write(file, bytes.data(), bytes.size());
  struct stat info = {};
  if (reason.empty() && fstat(fd, &info) != 0) reason = LastReason();
  if (reason.empty() && S_ISREG(info.st_mode) &&
      info.st_size != static_cast<off_t>(bytes.size()) &&
      ftruncate(fd, static_cast<off_t>(bytes.size())) != 0)
    reason = LastReason();
  // The list loses the line for good once it is replaced, so the line must
  // be on the device in the result file first.
  if (reason.empty() && S_ISREG(info.st_mode) && fsync(fd) != 0)
    reason = LastReason();
  std::string close_reason = Close(&file);
  return reason.empty() ? close_reason : reason;
}

FileIdentity IdentifyName(const std::string& name) {
  FileIdentity identity;
  struct stat info = {};
  if (stat(name.c_str(), &info) != 0) return identity;
  identity.exists = true;
  identity.device = static_cast<std::uint64_t>(info.st_dev);
  identity.inode = static_cast<std::uint64_t>(info.st_ino);
  return identity;
}

FileIdentity IdentifyOpenFile(File file) {
  FileIdentity identity;
  struct stat info = {};
  if (fstat(Fd(file), &info) != 0) return identity;
  identity.exists = true;
  identity.device = static_cast<std::uint64_t>(info.st_dev);
  identity.inode = static_cast<std::uint64_t>(info.st_ino);
  return identity;
}

}  // namespace platform

#endif  // _WIN32
