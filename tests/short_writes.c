/* Preloaded into a run (LD_PRELOAD), cuts every write to a regular file to
 * at most PICKLINE_WRITE_CAP bytes (7 unless set). The system may write less
 * than it was asked to, as it does on a file system that is filling up or
 * when a signal arrives, and a writer must go on from where it stopped. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

ssize_t write(int fd, const void *buffer, size_t size) {
  const char *setting = getenv("PICKLINE_WRITE_CAP");
  size_t cap = setting != NULL ? strtoul(setting, NULL, 10) : 7;
  struct stat info;
  if (cap > 0 && size > cap && fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
    size = cap;
  return syscall(SYS_write, fd, buffer, size);
}
