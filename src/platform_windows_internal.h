// What the Windows files of the platform layer share: names in UTF-16 and
// in the system's \\?\ form, the system's reasons, handles and what a
// handle tells of its file. platform_windows.cc, platform_windows_folder.cc
// and platform_windows_process.cc include it, and nothing else does: the
// rest of the tool knows the platform by platform.h alone.

#ifndef PICKLINE_SRC_PLATFORM_WINDOWS_INTERNAL_H_
#define PICKLINE_SRC_PLATFORM_WINDOWS_INTERNAL_H_

#include "platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Inside the tool names are UTF-8; the system gets UTF-16. The narrow
// command line and environment would be the ANSI code page's best fit,
// which turns a name it cannot hold into another file's name.
std::wstring Wide(const std::string& text);
std::string Narrow(const wchar_t* text, std::size_t length);
std::string Narrow(const std::wstring& text);

// The name as the system is given it: the full path with the \\?\ prefix,
// which lifts the 260-character limit of the Windows API. The full path is
// made by the system's own rules (the drive's current directory for C:LIST,
// forward slashes, . and ..); devices such as NUL stay as they are.
std::wstring SystemName(const std::string& name);

// The system's message for `error`, without its full stop and line end.
std::string Reason(DWORD error);
std::string LastReason();

inline HANDLE Handle(File file) {
  return reinterpret_cast<HANDLE>(file.handle);
}

inline std::intptr_t Stored(HANDLE handle) {
  return reinterpret_cast<std::intptr_t>(handle);
}

inline bool Regular(HANDLE handle) {
  return GetFileType(handle) == FILE_TYPE_DISK;
}

// The identity and the version of an open file; not known where the system
// does not tell.
// Opens `name` as CreateFileW does, with `access`, `share` and
// `disposition`, never through a link of another user's: the name is
// opened itself (FILE_FLAG_OPEN_REPARSE_POINT), and where the handle shows
// a symbolic link or junction, it is followed only where the link belongs
// to the user who runs the tool, the system or the administrators, as the
// owner in its security descriptor tells. `*refusal` says why a link was
// not followed (INVALID_HANDLE_VALUE then). A file is made (CREATE_NEW)
// only where nothing, not even a link, stands under the name
// (platform_windows.cc).
HANDLE OpenWithoutForeignLinks(const std::wstring& name, DWORD access,
                               DWORD share, DWORD disposition, DWORD flags,
                               std::string* refusal);

FileIdentity Identify(HANDLE handle);
FileVersion Version(HANDLE handle);

// Lets go of the second handle that holds a file's lock, where there is one.
inline void Unlock(File* file) {
  if (file->lock == -1) return;
  CloseHandle(reinterpret_cast<HANDLE>(file->lock));
  file->lock = -1;
}

// The temporary file's own handle, through which an interrupt removes it
// while it is open; a handle closed is forgotten there
// (platform_windows_process.cc).
void GuardHandle(HANDLE handle);
void ForgetGuardedHandle(HANDLE handle);

}  // namespace platform

#endif  // PICKLINE_SRC_PLATFORM_WINDOWS_INTERNAL_H_
