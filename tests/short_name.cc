// Prints the short (8.3) name that Windows gives a file, so that the tests
// can reach one list through both of its names.
// Usage: short_name.exe PATH

#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  DWORD size = GetShortPathNameA(argv[1], nullptr, 0);
  if (size == 0) return 1;
  std::string name(size, '\0');
  size = GetShortPathNameA(argv[1], &name[0], size);
  if (size == 0) return 1;
  name.resize(size);
  std::printf("%s\n", name.c_str());
  return 0;
}
