// The Windows side of the platform layer for the process itself: its
// arguments and environment, the clock, the standard streams, Ctrl-C and
// Ctrl-Break, which must not leave a temporary file behind, and the user
// and groups it runs as (which Windows leaves to the folder's permissions).

#include "platform.h"
#include "platform_windows_internal.h"

// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
namespace {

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

}  // namespace

void GuardHandle(HANDLE handle) {
  EnterCriticalSection(&guard_lock);
  guarded_handle = handle;
  LeaveCriticalSection(&guard_lock);
}

void ForgetGuardedHandle(HANDLE handle) {
  if (handle != guarded_handle) return;
  EnterCriticalSection(&guard_lock);
  guarded_handle = INVALID_HANDLE_VALUE;
  LeaveCriticalSection(&guard_lock);
}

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
const bool kUtf16ResultFiles = true;
const bool kQuotesAroundNames = true;
const bool kUnixHabits = false;

bool NameExists(const std::string& name) {
  if (GetFileAttributesW(SystemName(name).c_str()) != INVALID_FILE_ATTRIBUTES)
    return true;
  const DWORD error = GetLastError();
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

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

bool OwnedByThisProcess(const FileAccess&) { return true; }

bool InOwnGroups(std::uint32_t) { return true; }

std::string GroupName(std::uint32_t group) { return std::to_string(group); }

std::string UserName(std::uint32_t user) { return std::to_string(user); }

}  // namespace platform
