// What Linux's mount table (/proc/self/mountinfo) tells about a file
// system that the kernel knows only as FUSE: the name of the server behind
// it, and whether that server is one known to write where it is asked to.
// Plain text in, plain answers out; platform_posix.cc reads the table.

#ifndef PICKLINE_SRC_MOUNT_TABLE_H_
#define PICKLINE_SRC_MOUNT_TABLE_H_

#include <cstddef>
#include <string>
#include <string_view>

// The type that `table` gives the mount of the device major:minor
// ("ext4", "fuse.glusterfs"), or "" where no line names that device. Each
// line of the table reads ID PARENT MAJOR:MINOR ROOT POINT OPTIONS
// [FIELDS...] - TYPE SOURCE OPTIONS.
inline std::string_view MountTypeIn(std::string_view table, unsigned major,
                                    unsigned minor) {
  const std::string device =
      " " + std::to_string(major) + ":" + std::to_string(minor) + " ";
  for (std::size_t line = 0; line < table.size();) {
    std::size_t end = table.find('\n', line);
    if (end == std::string_view::npos) end = table.size();
    const std::string_view text = table.substr(line, end - line);
    line = end + 1;
    std::size_t id_end = text.find(' ');
    if (id_end == std::string_view::npos) continue;
    std::size_t parent_end = text.find(' ', id_end + 1);
    if (parent_end == std::string_view::npos ||
        text.substr(parent_end, device.size()) != device)
      continue;
    std::size_t separator = text.find(" - ");
    if (separator == std::string_view::npos) return "";
    std::string_view type = text.substr(separator + 3);
    return type.substr(0, type.find(' '));
  }
  return "";
}

// True for the FUSE servers whose files take a second write where it was
// asked for: CephFS's client and GlusterFS's. A FAT, exFAT or NTFS image's
// server, and any server not tried, may put it elsewhere.
inline bool FuseServerTakesSecondWrites(std::string_view mount_type) {
  return mount_type == "fuse.ceph-fuse" || mount_type == "fuse.glusterfs";
}

#endif  // PICKLINE_SRC_MOUNT_TABLE_H_
