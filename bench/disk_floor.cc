// The least a run that hands out a line durably must do, and nothing more:
// one pass over the list that streams every line but the chosen one into a
// temporary file beside it; the chosen line's two parts written over the
// result files named by PATHFILE and NAMEFILE, cut to length and flushed;
// the temporary file flushed and renamed over the list; the directory
// flushed. The benchmark times it beside pickline. It takes no lock, checks
// nothing it need not, and assumes the CR LF lines of the benchmark's lists.
// It uses the C library only (no C++ runtime), and is linked statically
// where the build allows, so that a run costs its system calls and little
// else.
//
// With --count it first reads the whole list once and counts its lines, as
// a run that draws from the count must before it copies: the floor of a
// tool that reads the list twice.
//
// With --lock it first takes the lock that runs on one folder take turns
// by, as pickline takes it: a record lock on one byte far past the end of
// the folder's lock file, PICKLINE.LCK, made where it is missing and held
// until the end; the floor of a run that may share its list with runs on
// other machines (bench/shared.sh).
//
// Usage: disk_floor [--lock] [--count] LIST [LINE]   (LINE counts from 1
// and is 1 when left out; exit 1 when the list has fewer lines, 101 when a
// call fails)

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr int kFailed = 101;

// The tool's block size, so that both make as many reads and writes.
alignas(4096) char block[256 * 1024];
// The chosen line, kept while the list streams past it.
char line[64 * 1024];
char result[sizeof line + 2];
char temporary[4096];
char directory[4096];

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Writes over what the file held and cuts off the rest, which costs less
// than truncating first; flushed because the list loses the line for good
// once it is replaced.
bool WriteResult(const char* name, const char* text, size_t size) {
  memcpy(result, text, size);
  memcpy(result + size, "\r\n", 2);
  int fd = open(name, O_WRONLY | O_CREAT, 0666);
  if (fd < 0) return false;
  bool written = WriteAll(fd, result, size + 2) &&
                 ftruncate(fd, static_cast<off_t>(size + 2)) == 0 &&
                 fsync(fd) == 0;
  return close(fd) == 0 && written;
}

}  // namespace

// Takes the lock of the folder `directory` and keeps it open; false when a
// call fails.
bool LockFolder() {
  char name[sizeof directory + 16];
  snprintf(name, sizeof name, "%s/PICKLINE.LCK", directory);
  int fd = open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  struct flock range = {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = off_t{1} << 62;
  range.l_len = 1;
  return fcntl(fd, F_OFD_SETLKW, &range) == 0;
}

int main(int argc, char** argv) {
  const bool lock_first = argc > 1 && strcmp(argv[1], "--lock") == 0;
  if (lock_first) {
    --argc;
    ++argv;
  }
  const bool count_first = argc > 1 && strcmp(argv[1], "--count") == 0;
  if (count_first) {
    --argc;
    ++argv;
  }
  if (argc < 2 || argc > 3) return 2;
  const char* path_file = getenv("PATHFILE");
  const char* name_file = getenv("NAMEFILE");
  if (path_file == nullptr || name_file == nullptr) return 100;
  const char* list_name = argv[1];
  long long wanted = argc == 3 ? atoll(argv[2]) : 1;
  if (wanted < 1) wanted = 1;

  size_t name_size = strlen(list_name);
  if (name_size + 5 > sizeof temporary) return 2;
  memcpy(temporary, list_name, name_size);
  memcpy(temporary + name_size, ".TMP", 5);
  const char* slash = strrchr(list_name, '/');
  if (slash == nullptr) {
    memcpy(directory, ".", 2);
  } else {
    size_t size =
        slash == list_name ? 1 : static_cast<size_t>(slash - list_name);
    memcpy(directory, list_name, size);
    directory[size] = '\0';
  }

  if (lock_first && !LockFolder()) return kFailed;
  int list = open(list_name, O_RDONLY);
  if (list < 0) return kFailed;
  if (count_first) {
    long long lines = 0;
    for (;;) {
      ssize_t got = read(list, block, sizeof block);
      if (got < 0) return kFailed;
      if (got == 0) break;
      const char* at = block;
      const char* end = block + got;
      while ((at = static_cast<const char*>(memchr(
                  at, '\n', static_cast<size_t>(end - at)))) != nullptr) {
        ++lines;
        ++at;
      }
    }
    if (lines < wanted) return 1;
    if (lseek(list, 0, SEEK_SET) != 0) return kFailed;
  }
  int copy = open(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (copy < 0) return kFailed;

  // Before the chosen line, inside it, past it.
  enum { kBefore, kInside, kAfter } where = wanted == 1 ? kInside : kBefore;
  long long ends = 0;
  size_t line_size = 0;
  for (;;) {
    ssize_t got = read(list, block, sizeof block);
    if (got < 0) return kFailed;
    if (got == 0) break;
    size_t size = static_cast<size_t>(got);
    size_t start = 0;  // where the chosen line starts in this block
    size_t end = 0;    // and where the rest of the block starts
    if (where == kBefore) {
      while (ends + 1 < wanted && start < size) {
        const void* lf = memchr(block + start, '\n', size - start);
        if (lf == nullptr) {
          start = size;
          break;
        }
        start = static_cast<size_t>(static_cast<const char*>(lf) - block) + 1;
        ++ends;
      }
      if (ends + 1 == wanted) where = kInside;
    }
    end = start;
    if (where == kInside) {
      const void* lf = memchr(block + start, '\n', size - start);
      end = lf == nullptr
                ? size
                : static_cast<size_t>(static_cast<const char*>(lf) - block) + 1;
      if (line_size + (end - start) > sizeof line) return 2;
      memcpy(line + line_size, block + start, end - start);
      line_size += end - start;
      if (lf != nullptr) where = kAfter;
    } else if (where == kBefore) {
      end = size;
    }
    if (!WriteAll(copy, block, start) ||
        !WriteAll(copy, block + end, size - end))
      return kFailed;
  }
  // An unended last line is a line too.
  if (where == kBefore || line_size == 0) {
    close(copy);
    unlink(temporary);
    return 1;
  }

  if (line_size > 0 && line[line_size - 1] == '\n') --line_size;
  if (line_size > 0 && line[line_size - 1] == '\r') --line_size;
  const void* backslash = memrchr(line, '\\', line_size);
  if (backslash == nullptr) return 2;
  size_t split =
      static_cast<size_t>(static_cast<const char*>(backslash) - line);
  if (!WriteResult(path_file, line, split) ||
      !WriteResult(name_file, line + split + 1, line_size - split - 1))
    return kFailed;

  if (fsync(copy) != 0 || close(copy) != 0) return kFailed;
  if (rename(temporary, list_name) != 0) return kFailed;
  close(list);
  int folder = open(directory, O_RDONLY | O_DIRECTORY);
  if (folder < 0 || fsync(folder) != 0) return kFailed;
  close(folder);
  return 0;
}
