#ifndef PICKLINE_TIME_ZONE_H_
#define PICKLINE_TIME_ZONE_H_

#include <cstdint>
#include <optional>
#include <string_view>

// The local time's offset from UTC, in seconds east of it, at the instant
// `utc_seconds` (seconds since 1970 in UTC), read from `zone_file`: the
// bytes of a compiled time-zone file (TZif), as /etc/localtime holds them.
// The answer is the one glibc's localtime_r gives for that file. Where
// finding it would take more than this reading knows, there is none, and
// the C library is to be asked instead: a file that is not a well-formed
// TZif file of version 2 or later, one that counts leap seconds, and an
// instant after the file's last transition whose rule has a daylight-saving
// part.
std::optional<std::int32_t> ZoneFileOffset(std::string_view zone_file,
                                           std::int64_t utc_seconds);

#endif  // PICKLINE_TIME_ZONE_H_
