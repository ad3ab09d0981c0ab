// The POSIX side of the platform layer: system calls on descriptors. This
// file has the open files (reading, writing, copying, their identity and
// access), names taken as paths, and the result files;
// platform_posix_folder.cc the steps within the list's open folder and the
// locks, platform_posix_process.cc what belongs to the process.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mount_table.h"
#include "platform.h"
#include "platform_posix_internal.h"

namespace platform {

#if defined(__linux__)
namespace {

// The device that FileSystemTypeOf was asked about last, and its answer.
FileIdentity asked;
decltype(statfs::f_type) answer = 0;

}  // namespace

bool FileSystemTypeOf(File file, decltype(statfs::f_type)* type) {
  if (file.identity.exists && asked.exists &&
      file.identity.device == asked.device) {
    *type = answer;
    return true;
  }
  struct statfs info = {};
  if (fstatfs(Fd(file), &info) != 0) return false;
  asked = file.identity;
  answer = info.f_type;
  *type = answer;
  return true;
}
#endif

namespace {

// The user that the links on a name's way, and a result file's pipes and
// devices, may belong to.
bool OwnerMayBeFollowed(uid_t owner) {
  return owner == geteuid() || owner == 0;
}

// Names taken as paths are walked so that what is checked is what is
// opened: each folder on the way is opened without following a link, and
// a symbolic link met on the way is followed only where it belongs to the
// user who runs the tool or to root (the rule the kernel keeps in sticky
// folders only), in every folder. A co-user who may write a folder on the
// way could otherwise aim the run at a file of the user's, even by
// flipping a name between two looks. Where the kernel can refuse every
// link in one open (openat2 with RESOLVE_NO_SYMLINKS), a name without
// links costs one call; the walk a component at a time is for names with
// links on the way, and for kernels without it.

// A descriptor that closes itself, unless it is borrowed from an owner that
// closes it. AT_FDCWD stands for the current folder and is never closed.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Reset(-1); }
  int get() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0 || fd_ == AT_FDCWD; }
  void Reset(int fd) {
    if (fd_ >= 0 && owned_) close(fd_);
    fd_ = fd;
    owned_ = true;
  }
  void Borrow(int fd) {
    Reset(-1);
    fd_ = fd;
    owned_ = false;
  }
  bool owned() const { return owned_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    owned_ = true;
    return fd;
  }

 private:
  int fd_;
  bool owned_ = true;
};

#if defined(O_PATH)
// Opens a file for looking at only: no permission to read it is needed,
// and a link opened so is the link itself.
constexpr int kLookOnly = O_PATH;
#else
constexpr int kLookOnly = O_RDONLY | O_NONBLOCK | O_NOCTTY;
#endif

constexpr int kMostLinkHops = 40;
constexpr char kForeignLink[] = "it is a symbolic link of another user's";
constexpr char kForeignLinkOnTheWay[] =
    "a folder on its way is a symbolic link of another user's";

// Opens `path` from `at` with `flags` in one step where no link lies
// anywhere on the way; -1 with ELOOP where one does, or where the kernel
// cannot tell (the caller then walks).
int OpenWithoutLinks(int at, const std::string& path, int flags, mode_t mode) {
  // A name of one component has no way to walk: O_NOFOLLOW does it all.
  std::string::size_type slash = path.find('/');
  if (slash == std::string::npos || slash + 1 == path.size())
    return RetryStale(
        [&] { return openat(at, path.c_str(), flags | O_NOFOLLOW, mode); });
#if defined(__linux__) && defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
  static bool unsupported = false;
  if (!unsupported) {
    struct open_how how = {};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS;
    int fd = RetryStale([&] {
      return static_cast<int>(
          syscall(SYS_openat2, at, path.c_str(), &how, sizeof how));
    });
    // Kernels before 5.6, and sandboxes that filter the call, say so.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != E2BIG))
      return fd;
    unsupported = true;
  }
#else
  static_cast<void>(at);
  static_cast<void>(path);
  static_cast<void>(flags);
  static_cast<void>(mode);
#endif
  errno = ELOOP;
  return -1;
}

// The components of `path`, last first, so that the walk pops them.
void PushComponents(const std::string& path,
                    std::vector<std::string>* pending) {
  std::string::size_type end = path.size();
  while (end > 0) {
    std::string::size_type slash = path.rfind('/', end - 1);
    std::string::size_type start = slash == std::string::npos ? 0 : slash + 1;
    if (end > start) pending->push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    end = slash;
  }
}

// The link under `name` in `folder` that the walk is to follow: its text,
// read from the very link whose owner was checked. `*magic` is set for a
// link of /proc, which names an open file rather than a path (only the
// system can follow it). Fails with ELOOP and `*refusal` for a link of
// another user's, and with ELOOP after too many links.
bool ReadFollowableLink(int folder, const std::string& name, int* hops,
                        std::string* target, bool* magic,
                        std::string* refusal) {
  *magic = false;
  if (++*hops > kMostLinkHops) {
    errno = ELOOP;
    return false;
  }
  struct stat info = {};
  char text[PATH_MAX];
  ssize_t size = -1;
#if defined(O_PATH)
  Descriptor link(RetryStale([&] {
    return openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!link.IsOpen() || fstat(link.get(), &info) != 0) return false;
  if (S_ISLNK(info.st_mode) && OwnerMayBeFollowed(info.st_uid))
    size = readlinkat(link.get(), "", text, sizeof text);
#if defined(__linux__)
  struct statfs system = {};
  *magic =
      fstatfs(link.get(), &system) == 0 && system.f_type == PROC_SUPER_MAGIC;
#endif
#else
  if (RetryStale([&] {
        return fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW);
      }) != 0)
    return false;
  if (S_ISLNK(info.st_mode) && OwnerMayBeFollowed(info.st_uid))
    size = readlinkat(folder, name.c_str(), text, sizeof text);
#endif
  if (!S_ISLNK(info.st_mode)) {
    // Replaced by something else since the open that met the link.
    errno = EAGAIN;
    return false;
  }
  if (!OwnerMayBeFollowed(info.st_uid)) {
    *refusal = kForeignLink;
    errno = ELOOP;
    return false;
  }
  if (size < 0) return false;
  if (static_cast<std::size_t>(size) >= sizeof text || size == 0) {
    errno = ENAMETOOLONG;
    return false;
  }
  target->assign(text, static_cast<std::size_t>(size));
  return true;
}

// Opens the folder `path` from `at` (a component at a time where a link
// lies on the way), for looking only; -1 and errno on a failure, with
// `*refusal` where a link of another user's stood on the way.
int OpenFolderAt(int at, const std::string& path, int* hops,
                 std::string* refusal) {
  const int flags = kLookOnly | O_DIRECTORY | O_CLOEXEC;
  int fd = OpenWithoutLinks(at, path, flags, 0);
  if (fd >= 0 || errno != ELOOP) return fd;
  std::vector<std::string> pending;
  PushComponents(path, &pending);
  Descriptor current(RetryStale(
      [&] { return openat(at, path[0] == '/' ? "/" : ".", flags); }));
  if (!current.IsOpen()) return -1;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    fd = RetryStale([&] {
      return openat(current.get(), name.c_str(), flags | O_NOFOLLOW);
    });
    if (fd >= 0) {
      current.Reset(fd);
      continue;
    }
    // A link, as O_NOFOLLOW tells it (ENOTDIR where O_DIRECTORY is looked
    // at first).
    if (errno != ELOOP && errno != ENOTDIR) return -1;
    const int error = errno;
    std::string target;
    bool magic = false;
    if (!ReadFollowableLink(current.get(), name, hops, &target, &magic,
                            refusal)) {
      if (errno == EAGAIN) errno = error;
      if (!refusal->empty()) *refusal = kForeignLinkOnTheWay;
      return -1;
    }
    if (magic) {
      // A link of /proc (/proc/self/cwd, say): the system follows it.
      fd = RetryStale(
          [&] { return openat(current.get(), name.c_str(), flags); });
      if (fd < 0) return -1;
      current.Reset(fd);
      continue;
    }
    if (target[0] == '/') {
      fd = RetryStale([&] { return open("/", flags); });
      if (fd < 0) return -1;
      current.Reset(fd);
    }
    PushComponents(target, &pending);
  }
  return current.Release();
}

// A name split for the walk: the open folder that holds its last
// component, and that component.
struct Place {
  Descriptor folder;
  std::string entry;
  // The name as it has been followed: the one given until a link at its
  // end was followed, and from then on the path that the links led to.
  std::string location;
  bool followed = false;
  // The entry is a link of /proc: opened following it.
  bool magic = false;
  int hops = 0;
  // What the last look saw under the entry, a link not followed, where
  // anything stood there.
  struct stat info = {};
  bool seen = false;
};

// Opens the folder that holds the last component of `name`, taken from
// `at`, into `place`. A name of a folder only ("/", ".") is that folder's
// entry "." in itself.
// `name` split as FindPlace walks it: the folder that holds its last
// component ("" for `at` itself) and that component.
void SplitName(const std::string& name, std::string* folder,
               std::string* entry) {
  std::string path = name;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string::size_type slash = path.rfind('/');
  *entry = slash == std::string::npos ? path : path.substr(slash + 1);
  if (entry->empty()) *entry = ".";
  if (slash == std::string::npos)
    folder->clear();
  else
    *folder = slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string FindPlace(int at, const std::string& name, Place* place,
                      std::string* refusal) {
  std::string folder;
  SplitName(name, &folder, &place->entry);
  if (folder.empty()) {
    place->folder.Reset(at == AT_FDCWD ? AT_FDCWD : dup(at));
  } else {
    place->folder.Reset(OpenFolderAt(at, folder, &place->hops, refusal));
  }
  if (!place->folder.IsOpen()) return LastReason();
  return "";
}

std::string DirectoryText(const std::string& name) {
  std::string::size_type slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

// Follows the link that the place's entry is, and the link that leads to,
// as long as each may be followed; stops at what is no link, or nothing, or
// a link of /proc (`place->magic`).
std::string FollowLinksAtEnd(Place* place, std::string* refusal) {
  for (;;) {
    struct stat& info = place->info;
    place->seen = RetryStale([&] {
                    return fstatat(place->folder.get(), place->entry.c_str(),
                                   &info, AT_SYMLINK_NOFOLLOW);
                  }) == 0;
    if (!place->seen || !S_ISLNK(info.st_mode)) return "";
    std::string target;
    if (!ReadFollowableLink(place->folder.get(), place->entry, &place->hops,
                            &target, &place->magic, refusal)) {
      // Replaced or removed since the look: looked at again.
      if (refusal->empty() && (errno == EAGAIN || errno == ENOENT)) continue;
      return LastReason();
    }
    if (place->magic) {
      // What the link leads to, as the system follows it.
      place->seen =
          RetryStale([&] {
            return fstatat(place->folder.get(), place->entry.c_str(), &info, 0);
          }) == 0;
      return "";
    }
    place->location =
        target[0] == '/' ? target : DirectoryText(place->location) + target;
    place->followed = true;
    Place next;
    next.hops = place->hops;
    std::string reason = FindPlace(place->folder.get(), target, &next, refusal);
    if (!reason.empty()) return reason;
    place->folder.Reset(next.folder.Release());
    place->entry = next.entry;
    place->hops = next.hops;
  }
}

// The place of the file that `name` finally names, every link on the way
// checked.
std::string Reach(const std::string& name, Place* place, std::string* refusal) {
  refusal->clear();
  place->location = name;
  std::string reason = FindPlace(AT_FDCWD, name, place, refusal);
  if (reason.empty()) reason = FollowLinksAtEnd(place, refusal);
  return reason;
}

}  // namespace

std::string OpenByCheckedWay(const std::string& name, int flags, int* fd) {
  *fd = OpenWithoutLinks(AT_FDCWD, name, flags, 0);
  if (*fd >= 0) return "";
  if (errno != ELOOP) return LastReason();
  Place place;
  std::string refusal;
  std::string reason = Reach(name, &place, &refusal);
  if (!refusal.empty()) return refusal;
  if (!reason.empty()) return reason;
  *fd = RetryStale([&] {
    return openat(place.folder.get(), place.entry.c_str(),
                  flags | (place.magic ? 0 : O_NOFOLLOW));
  });
  if (*fd >= 0) return "";
  // Put there since the look: a link is looked at no further.
  return errno == ELOOP ? kForeignLink : LastReason();
}

bool IsStale(const std::string& reason) { return reason == Reason(ESTALE); }

bool IsGoneWhileOpen(const std::string& reason) {
  return reason == Reason(ENOENT);
}

bool IsPermissionRefused(const std::string& reason) {
  return reason == Reason(EACCES) || reason == Reason(EPERM);
}

#if defined(__linux__)
namespace {

// The type that the mount table gives the file system of `file` ("ext4",
// "fuse.glusterfs"), or "" where it names none: the kernel knows a FUSE
// file system only as FUSE, and its server's name is in the table alone.
// The table is read once a run, and only where asked: reading it costs far
// more than asking the kernel about a local file system.
std::string MountTypeOf(File file) {
  static std::string table;
  static bool read_once = false;
  if (!read_once) {
    read_once = true;
    static_cast<void>(ReadWholeFile("/proc/self/mountinfo", &table));
  }
  struct stat info = {};
  if (file.identity.exists)
    info.st_dev = static_cast<dev_t>(file.identity.device);
  else if (fstat(Fd(file), &info) != 0)
    return "";
  return std::string(
      MountTypeIn(table, major(info.st_dev), minor(info.st_dev)));
}

}  // namespace
#endif

bool TakeForSharedFuseClient(File file) {
#if defined(__linux__)
  // FUSE, NFS and SMB number their file systems with no device behind them;
  // a local disk's file system has one.
  if (!file.identity.exists ||
      major(static_cast<dev_t>(file.identity.device)) != 0)
    return false;
  asked = file.identity;
  answer = FUSE_SUPER_MAGIC;
  return true;
#else
  static_cast<void>(file);
  return false;
#endif
}

bool TakesSecondWrites(File file) {
#if defined(__linux__)
  decltype(statfs::f_type) found = 0;
  if (!FileSystemTypeOf(file, &found)) return false;
  constexpr decltype(found) kTested[] = {EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC,
                                         BTRFS_SUPER_MAGIC, TMPFS_MAGIC};
  for (auto type : kTested)
    if (found == type) return true;
  if (found == FUSE_SUPER_MAGIC)
    return FuseServerTakesSecondWrites(MountTypeOf(file));
#else
  static_cast<void>(file);
#endif
  return false;
}

std::string SystemPathForm(const std::string& name) { return name; }

std::string WriteAt(File file, std::uint64_t offset, const char* bytes,
                    std::size_t size) {
  while (size > 0) {
    ssize_t n = pwrite(Fd(file), bytes, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastReason();
    }
    if (n == 0) return Reason(EIO);
    bytes += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return "";
}

std::string Resize(File file, std::uint64_t size) {
  if (ftruncate(Fd(file), static_cast<off_t>(size)) != 0) return LastReason();
  return "";
}

namespace {

// The access of a regular file, and none of anything else.
FileAccess AccessOfRegular(const struct stat& info) {
  return S_ISREG(info.st_mode) ? AccessOf(info) : FileAccess();
}

}  // namespace

FileAccess AccessOfName(const std::string& name) {
  struct stat info = {};
  if (StatName(name, &info) != 0) return FileAccess();
  return AccessOfRegular(info);
}

std::string ResolveLinks(const std::string& name, FileAccess* access,
                         std::string* refusal) {
  Place place;
  std::string refused;
  std::string reason = Reach(name, &place, &refused);
  if (refusal != nullptr) *refusal = refused;
  if (access != nullptr) {
    // The look at the name's end shows what opening it would find.
    *access = reason.empty() && refused.empty() && place.seen
                  ? AccessOfRegular(place.info)
                  : FileAccess();
  }
  return place.followed ? place.location : name;
}

FileVersion VersionOfOpenFile(File file) {
  struct stat info = {};
  if (fstat(Fd(file), &info) != 0) return FileVersion();
  return VersionOf(info);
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

std::string ReadAt(File file, std::uint64_t offset, char* buffer,
                   std::size_t size, std::size_t* got,
                   std::uint64_t known_end) {
  *got = 0;
  // A regular file reads short only at its end, so a read that reaches the
  // end the caller knows of needs no second one to find nothing more.
  while (*got < size && (*got == 0 || offset + *got < known_end)) {
    ssize_t n = pread(Fd(file), buffer + *got, size - *got,
                      static_cast<off_t>(offset + *got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastReason();
    if (n == 0) break;
    *got += static_cast<std::size_t>(n);
  }
  return "";
}

#if defined(__linux__)
namespace {

// Whether the kernel's copy beats a read and a write on the file system
// that holds `file`. On tmpfs it saves one of the two copies of each byte,
// and XFS shares the blocks instead of copying them. Elsewhere the kernel
// may fall back on a copy through a pipe, whose writes take longer to flush
// (on ext4, about 5% more for a run on a large list), so it is left alone.
bool KernelCopiesWell(File file) {
  decltype(statfs::f_type) found = 0;
  if (!FileSystemTypeOf(file, &found)) return false;
  return found == TMPFS_MAGIC || found == XFS_SUPER_MAGIC;
}

}  // namespace
#endif

std::string CopyRange(File from, std::uint64_t offset, std::uint64_t size,
                      File to, std::uint64_t* copied) {
  *copied = 0;
#if defined(__linux__)
  // One run writes one temporary file, so the answer holds for the run.
  static const bool kernel_copies_well = KernelCopiesWell(to);
  if (!kernel_copies_well) return "";
  // A system or file system that cannot copy says so at once; anything
  // else is a failure of the copy. An end met sooner is left for the
  // caller's reads to make sure of, since some file systems give 0 for what
  // they cannot copy.
  while (*copied < size) {
    loff_t in = static_cast<loff_t>(offset + *copied);
    std::uint64_t left = size - *copied;
    ssize_t n = copy_file_range(
        Fd(from), &in, Fd(to), nullptr,
        left > (std::uint64_t{1} << 30) ? std::size_t{1} << 30 : left, 0);
    if (n > 0) {
      *copied += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == ENOSYS || errno == EOPNOTSUPP || errno == EXDEV ||
        errno == EINVAL)
      break;
    return LastReason();
  }
#else
  static_cast<void>(from);
  static_cast<void>(offset);
  static_cast<void>(size);
  static_cast<void>(to);
#endif
  return "";
}

std::string CopyOwnerAndMode(File model, File target) {
  FileAccess wanted = model.access;
  struct stat info = {};
  if (!wanted.known) {
    if (fstat(Fd(model), &info) != 0) return LastReason();
    wanted = AccessOf(info);
  }
  return SetAccess(target, wanted);
}

std::string SetAccess(File target, const FileAccess& wanted) {
  FileAccess made = target.access;
  struct stat info = {};
  if (!made.known) {
    if (fstat(Fd(target), &info) != 0) return LastReason();
    made = AccessOf(info);
  }
  // File systems without owners (FAT through FUSE) implement neither call,
  // and give every file the same owner and bits anyway.
  if ((wanted.owner != made.owner || wanted.group != made.group) &&
      fchown(Fd(target), static_cast<uid_t>(wanted.owner),
             static_cast<gid_t>(wanted.group)) != 0)
    return LastReason();
  if (wanted.mode != made.mode &&
      fchmod(Fd(target), static_cast<mode_t>(wanted.mode)) != 0)
    return LastReason();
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
  file->identity = FileIdentity();
  file->version = FileVersion();
  file->access = FileAccess();
  // Linux releases the descriptor even when close reports an error, so a
  // retry on EINTR could close somebody else's descriptor.
  if (close(fd) != 0 && errno != EINTR) return LastReason();
  return "";
}

std::string Remove(const std::string& name) {
  if (UnlinkName(name) != 0) return LastReason();
  return "";
}

namespace {

constexpr char kForeignDevice[] = "it is a pipe or device of another user's";
constexpr char kMoreNames[] =
    "it has more than one name (a hard link) in a folder that other users "
    "may write";

// Whether users other than this one (and root) may write in `folder`: a
// file with a second name there may be a co-user's way to a file of the
// user's elsewhere. Taken to be so where the folder cannot be looked at.
bool OthersMayWrite(int folder) {
  struct stat info = {};
  if (fstatat(folder, ".", &info, 0) != 0) return true;
  return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
         (info.st_uid != geteuid() && info.st_uid != 0);
}

// Why a result file as `info` shows it, in `folder`, may not be written,
// or nullptr.
const char* ResultRefusal(const struct stat& info, int folder) {
  if (!S_ISREG(info.st_mode) && !OwnerMayBeFollowed(info.st_uid))
    return kForeignDevice;
  if (S_ISREG(info.st_mode) && info.st_nlink > 1 && OthersMayWrite(folder))
    return kMoreNames;
  return nullptr;
}

}  // namespace

ResultPlace::~ResultPlace() { ForgetResultPlace(this); }

void ForgetResultPlace(ResultPlace* place) {
  if (place->folder >= 0 && !place->shares_folder)
    close(static_cast<int>(place->folder));
  place->folder = -1;
  place->shares_folder = false;
  place->seen = FileIdentity();
}

FileIdentity LookAtResultName(const std::string& name, std::string* refusal,
                              ResultPlace* kept, const ResultPlace* beside) {
  ForgetResultPlace(kept);
  refusal->clear();
  Place place;
  place.location = name;
  std::string folder_text;
  SplitName(name, &folder_text, &place.entry);
  std::string reason;
  // Two result files in one folder, as they mostly are, cost one walk.
  if (beside != nullptr && beside->folder != -1 && !beside->followed &&
      beside->folder_text == folder_text) {
    place.folder.Borrow(static_cast<int>(beside->folder));
  } else {
    reason = FindPlace(AT_FDCWD, name, &place, refusal);
  }
  if (reason.empty() && refusal->empty())
    reason = FollowLinksAtEnd(&place, refusal);
  // A way that fails: the opening says why. A link of /proc is followed
  // by the system at the opening, and so looked up again then.
  if (!refusal->empty() || !reason.empty()) return FileIdentity();
  if (place.seen) {
    if (const char* refused = ResultRefusal(place.info, place.folder.get())) {
      *refusal = refused;
      return FileIdentity();
    }
    kept->seen = IdentityOf(place.info);
  }
  if (!place.magic) {
    kept->shares_folder = !place.folder.owned();
    kept->folder = place.folder.Release();
    kept->entry = place.entry;
    kept->folder_text = folder_text;
    kept->followed = place.followed;
  }
  return kept->seen;
}

std::string OpenResultFile(const std::string& name, ResultPlace* kept,
                           File* file, bool* created) {
  // O_NONBLOCK: a pipe without a reader fails at once instead of holding the
  // run, and the list's lock, until somebody reads it.
  // Made new where nothing has the name, so that the run knows which files
  // it made; otherwise opened with O_CREAT all the same, so that the
  // kernel's rule for files of other users in sticky folders
  // (protected_regular) applies to it. Never through a link: one put under
  // the name meanwhile is looked at, and followed only where it may be, so
  // that no file is ever made, or written, where a co-user's link points.
  const int flags = O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_CREAT;
  *created = false;
  // A link at the end is looked at only when the open meets one. The
  // folder looked at is the one the file is opened in.
  const FileIdentity seen = kept->seen;
  Place place;
  std::string refusal;
  place.location = name;
  std::string reason;
  if (kept->folder != -1) {
    place.folder.Borrow(static_cast<int>(kept->folder));
    place.entry = kept->entry;
    place.followed = kept->followed;
  } else {
    reason = FindPlace(AT_FDCWD, name, &place, &refusal);
  }
  int fd = -1;
  // A file the name showed a moment ago is opened at once; should the name
  // have lost it meanwhile, the file opened may be one this open made, but
  // it is never taken for one: only a file made with O_EXCL is removed.
  for (int turn = 0; turn < 100 && reason.empty() && refusal.empty(); ++turn) {
    const int at = place.folder.get();
    const char* entry = place.entry.c_str();
    if (place.magic) {
      fd = RetryStale([&] { return openat(at, entry, flags & ~O_CREAT); });
      break;
    }
    if (!seen.exists) {
      fd = RetryStale(
          [&] { return openat(at, entry, flags | O_EXCL | O_NOFOLLOW, 0666); });
      // Made at a link's target, it is not the name's own file: the name
      // stays the link, and removing it again would remove the link.
      if (fd >= 0) {
        *created = !place.followed;
        break;
      }
      if (errno != EEXIST) break;
    }
    fd =
        RetryStale([&] { return openat(at, entry, flags | O_NOFOLLOW, 0666); });
    if (fd >= 0) break;
    if (errno == ENOENT && !seen.exists) continue;
    if (errno != ELOOP) break;
    reason = FollowLinksAtEnd(&place, &refusal);
  }
  if (!refusal.empty()) return refusal;
  if (!reason.empty()) return reason;
  if (fd < 0)
    return errno == ENXIO ? "it is a pipe that nobody reads" : LastReason();
  struct stat info = {};
  reason = LookAtOpened(fd, &info);
  if (reason.empty()) {
    if (seen.exists && !(IdentityOf(info) == seen))
      reason = "it was replaced while the run looked at it";
    else if (const char* refused = ResultRefusal(info, place.folder.get()))
      reason = refused;
    if (!reason.empty()) close(fd);
  }
  if (!reason.empty()) {
    if (*created)
      RetryStale(
          [&] { return unlinkat(place.folder.get(), place.entry.c_str(), 0); });
    *created = false;
    return reason;
  }
  // A reader of a pipe may be slower than the run: its writes wait, with
  // a notice (WriteResult).
  if (!S_ISREG(info.st_mode)) IgnoreBrokenPipes();
  file->handle = fd;
  file->regular = S_ISREG(info.st_mode);
  file->identity = IdentityOf(info);
  file->version = VersionOf(info);
  return "";
}

std::string RemoveOwnResultFile(const std::string& name,
                                const FileIdentity& expected) {
  Place place;
  std::string refusal;
  std::string reason = FindPlace(AT_FDCWD, name, &place, &refusal);
  if (!refusal.empty()) return refusal;
  if (!reason.empty()) return reason;
  struct stat info = {};
  if (RetryStale([&] {
        return fstatat(place.folder.get(), place.entry.c_str(), &info,
                       AT_SYMLINK_NOFOLLOW);
      }) != 0)
    return errno == ENOENT ? "" : LastReason();
  if (!(IdentityOf(info) == expected)) return "";
  if (RetryStale([&] {
        return unlinkat(place.folder.get(), place.entry.c_str(), 0);
      }) != 0)
    return LastReason();
  return "";
}

std::string WriteResult(File file, const char* bytes, std::size_t size,
                        const std::string& notice) {
  if (file.regular) return Write(file, bytes, size);
  bool noticed = false;
  while (size > 0) {
    ssize_t n = write(Fd(file), bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      struct pollfd ready = {};
      ready.fd = Fd(file);
      ready.events = POLLOUT;
      int answered = poll(&ready, 1, noticed ? -1 : 2000);
      if (answered == 0) {
        WriteToStandardError(notice);
        noticed = true;
      } else if (answered < 0 && errno != EINTR) {
        return LastReason();
      }
      continue;
    }
    if (n < 0) return LastReason();
    if (n == 0) return Reason(EIO);
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return "";
}

std::string CutAndClose(File* file, std::uint64_t size) {
  // Writing over the old contents and cutting the rest costs far less than
  // truncating first, which makes the file system drop and reallocate its
  // blocks.
  // Where the opening's size may be out of date (both variables name one
  // file, written through two descriptors), it is asked again.
  std::string reason;
  struct stat info = {};
  std::uint64_t found = file->version.size;
  if (file->regular && !file->version.known) {
    if (fstat(Fd(*file), &info) != 0)
      reason = LastReason();
    else
      found = static_cast<std::uint64_t>(info.st_size);
  }
  if (reason.empty() && file->regular && found > size &&
      ftruncate(Fd(*file), static_cast<off_t>(size)) != 0)
    reason = LastReason();
  // The list loses the line for good once it is replaced, so the line must
  // be on the device in the result file first.
  if (reason.empty() && file->regular && fsync(Fd(*file)) != 0)
    reason = LastReason();
  std::string close_reason = Close(file);
  return reason.empty() ? close_reason : reason;
}

FileIdentity IdentifyName(const std::string& name) {
  struct stat info = {};
  if (StatName(name, &info) != 0) return FileIdentity();
  return IdentityOf(info);
}

FileIdentity IdentifyOpenFile(File file) {
  if (file.identity.exists) return file.identity;
  struct stat info = {};
  if (fstat(Fd(file), &info) != 0) return FileIdentity();
  return IdentityOf(info);
}

}  // namespace platform
