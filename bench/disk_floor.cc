// The least a run that keeps the list safe must do, with nothing else: read
// the list, write it to a new file, flush that to the disk, rename it over
// the list and flush the directory. The benchmark times it beside pickline
// to show what the disk itself costs.
// Usage: disk_floor LIST

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  static char block[256 * 1024];
  char temporary[4096];
  std::snprintf(temporary, sizeof temporary, "%s.floor", argv[1]);
  int list = open(argv[1], O_RDONLY);
  int copy = open(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (list < 0 || copy < 0) return 1;
  for (ssize_t n; (n = read(list, block, sizeof block)) > 0;)
    if (write(copy, block, static_cast<size_t>(n)) != n) return 1;
  if (fsync(copy) != 0 || close(copy) != 0) return 1;
  if (rename(temporary, argv[1]) != 0) return 1;
  close(list);
  int directory = open(".", O_RDONLY | O_DIRECTORY);
  if (directory >= 0) fsync(directory);
  return 0;
}
