// A stand-in for a music player, for the batch files' tests: it appends
// what it was handed to the log file named by PLAYER_LOG, one line a call,
// in UTF-8: the wide argument as it arrived, a tab, and the full name of
// the file that argument opens (short names resolved), or "-" when it
// opens none.
// Usage: player.exe FILE

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(),
                                 static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      &out[0], size, nullptr, nullptr);
  return out;
}

// The name of the file that NAME opens, as the system knows it, or "-".
std::wstring OpenedName(const wchar_t* name) {
  HANDLE file =
      CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return L"-";
  std::wstring real(32768, L'\0');
  DWORD size =
      GetFinalPathNameByHandleW(file, &real[0], static_cast<DWORD>(real.size()),
                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  CloseHandle(file);
  if (size == 0 || size >= real.size()) return L"?";
  real.resize(size);
  if (real.compare(0, 4, L"\\\\?\\") == 0) real.erase(0, 4);
  return real;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const wchar_t* log = _wgetenv(L"PLAYER_LOG");
  if (log == nullptr) return 3;
  std::wstring heard = argc > 1 ? argv[1] : L"";
  for (int i = 2; i < argc; ++i) heard += std::wstring(L" ") + argv[i];
  std::string line =
      Utf8(heard) + "\t" + Utf8(argc == 2 ? OpenedName(argv[1]) : L"-") + "\n";
  FILE* out = _wfopen(log, L"ab");
  if (out == nullptr) return 3;
  bool written = std::fwrite(line.data(), 1, line.size(), out) == line.size();
  return std::fclose(out) == 0 && written ? 0 : 3;
}
