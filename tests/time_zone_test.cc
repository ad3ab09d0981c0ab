#include "time_zone.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <time.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#endif

namespace {

// A zone file of version 2 made by hand: its 64-bit part holds
// `transitions` (each with its type) and `types` (offset, daylight-saving
// or not), no leap seconds, and `rule` as its footer.
struct Type {
  std::int32_t offset;
  bool daylight;
};

void Put32(std::string& bytes, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    bytes += static_cast<char>(value >> shift & 0xff);
}

void Put64(std::string& bytes, std::int64_t value) {
  Put32(bytes,
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) >> 32));
  Put32(bytes, static_cast<std::uint32_t>(value));
}

std::string Header(std::uint32_t leaps, std::uint32_t transitions,
                   std::uint32_t types, std::uint32_t name_bytes) {
  std::string bytes = "TZif2";
  bytes.append(15, '\0');
  for (std::uint32_t count : {0u, 0u, leaps, transitions, types, name_bytes})
    Put32(bytes, count);
  return bytes;
}

std::string ZoneFile(
    const std::vector<std::pair<std::int64_t, int>>& transitions,
    const std::vector<Type>& types, const std::string& rule,
    std::uint32_t leaps = 0) {
  const auto count = static_cast<std::uint32_t>(transitions.size());
  const auto type_count = static_cast<std::uint32_t>(types.size());
  // The version 1 part, which readers of version 2 skip: no transitions.
  std::string bytes = Header(0, 0, 1, 4);
  Put32(bytes, 0);
  bytes += std::string("\0\0", 2) + "UTC" + '\0';
  bytes += Header(leaps, count, type_count, 4);
  for (const auto& transition : transitions) Put64(bytes, transition.first);
  for (const auto& transition : transitions)
    bytes += static_cast<char>(transition.second);
  for (const Type& type : types) {
    Put32(bytes, static_cast<std::uint32_t>(type.offset));
    bytes += static_cast<char>(type.daylight ? 1 : 0);
    bytes += '\0';
  }
  bytes += std::string("ABC") + '\0';
  for (std::uint32_t i = 0; i < leaps; ++i) {
    Put64(bytes, 78796800);
    Put32(bytes, 1);
  }
  return bytes + '\n' + rule + '\n';
}

TEST(ZoneFileOffsetTest, TakesTheTypeOfTheLastTransitionAtOrBeforeTheInstant) {
  // Standard time at +1 h from 1000, daylight saving at +2 h from 2000,
  // standard again from 3000; then a fixed rule of +1 h.
  const std::string file = ZoneFile({{1000, 0}, {2000, 1}, {3000, 0}},
                                    {{3600, false}, {7200, true}}, "CET-1");
  struct Case {
    std::int64_t instant;
    std::optional<std::int32_t> offset;
  } cases[] = {
      {999, 3600},  {1000, 3600}, {1999, 3600},       {2000, 7200},
      {2999, 7200}, {3000, 3600}, {4000000000, 3600},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ZoneFileOffset(file, c.instant), c.offset) << c.instant;
}

TEST(ZoneFileOffsetTest, BeforeTheFirstTransitionTakesTheFirstStandardType) {
  const std::string daylight_first =
      ZoneFile({{1000, 0}}, {{7200, true}, {-18000, false}}, "");
  EXPECT_EQ(ZoneFileOffset(daylight_first, 0), -18000);
  const std::string all_daylight =
      ZoneFile({{1000, 1}}, {{7200, true}, {10800, true}}, "");
  EXPECT_EQ(ZoneFileOffset(all_daylight, 0), 7200);
  const std::string no_transitions = ZoneFile({}, {{19800, false}}, "IST-5:30");
  EXPECT_EQ(ZoneFileOffset(no_transitions, 5), 19800);
}

TEST(ZoneFileOffsetTest, AfterTheLastTransitionReadsTheRuleOrKeepsTheLastType) {
  const std::vector<std::pair<std::int64_t, int>> one = {{1000, 1}};
  const std::vector<Type> types = {{0, false}, {-10800, false}};
  struct Case {
    const char* rule;
    std::optional<std::int32_t> offset;
  } cases[] = {
      {"", -10800},             // no rule: the last transition's type
      {"JST-9", 32400},         // hours west of UTC, so east is negative
      {"<-03>3", -10800},       // a quoted name
      {"<+0530>-5:30", 19800},  // minutes
      {"XXX+1:02:03", -3723},   // and seconds
      {"UTC0", 0},              // no offset sign
      {"CET-1CEST,M3.5.0,M10.5.0/3", std::nullopt},  // daylight saving
      {"AB-1", std::nullopt},  // a name too short for glibc
      {"<AB>-1", std::nullopt},
      {"JST-25", std::nullopt},  // beyond what glibc reads as it stands
      {"JST-9:60", std::nullopt},
      {"JST-123", std::nullopt},
      {"JST", std::nullopt},
      {"JST- 9", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ZoneFileOffset(ZoneFile(one, types, c.rule), 5000), c.offset)
        << c.rule;
}

TEST(ZoneFileOffsetTest, LeavesToTheCLibraryWhatItCannotReadExactly) {
  const std::string good = ZoneFile({{1000, 0}}, {{3600, false}}, "");
  ASSERT_EQ(ZoneFileOffset(good, 2000), 3600);
  std::string version_one = good;
  version_one[4] = '\0';
  std::string foreign = good;
  foreign[0] = 'X';
  std::string bad_type = ZoneFile({{1000, 3}}, {{3600, false}}, "");
  for (const std::string& file :
       {version_one, foreign, bad_type, good.substr(0, good.size() - 1),
        good + "X", good.substr(0, 60), std::string(),
        ZoneFile({{1000, 0}}, {{3600, false}}, "", 1)})
    EXPECT_EQ(ZoneFileOffset(file, 2000), std::nullopt) << file.size();
  // Counts so large that their data would wrap around.
  std::string huge = good;
  huge[44 + 21 + 32] = '\xff';
  EXPECT_EQ(ZoneFileOffset(huge, 2000), std::nullopt);
}

#if defined(__GLIBC__)
// The transition times of a zone file's 64-bit part, read as plainly as
// can be, to test around them; none where the file is not of that kind.
std::vector<std::int64_t> Transitions(const std::string& file) {
  auto count = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
      value = value << 8 | static_cast<unsigned char>(file[at + i]);
    return static_cast<std::size_t>(value);
  };
  std::vector<std::int64_t> times;
  if (file.size() < 44 || file[4] < '2') return times;
  const std::size_t second = 44 + count(32) * 5 + count(36) * 6 + count(40) +
                             count(28) * 8 + count(24) + count(20);
  if (file.size() < second + 44) return times;
  const std::size_t transitions = count(second + 32);
  if (file.size() < second + 44 + transitions * 8) return times;
  for (std::size_t i = 0; i < transitions; ++i) {
    std::uint64_t value = 0;
    for (std::size_t k = 0; k < 8; ++k)
      value = value << 8 |
              static_cast<unsigned char>(file[second + 44 + i * 8 + k]);
    times.push_back(static_cast<std::int64_t>(value));
  }
  return times;
}

// Every zone file of the system's time-zone database, read both ways at
// every transition and around it, and at instants across three centuries:
// wherever the reading answers, it is glibc's answer.
TEST(ZoneFileOffsetTest, AnswersAsLocaltimeDoesForEveryZoneOfTheSystem) {
  const std::filesystem::path database = "/usr/share/zoneinfo";
  std::error_code error;
  if (!std::filesystem::is_directory(database, error)) {
    if (std::getenv("CI") != nullptr &&
        std::string(std::getenv("CI")) == "true")
      FAIL() << database << " is missing: install tzdata";
    GTEST_SKIP() << database << " is missing (tzdata)";
  }
  const char* saved = std::getenv("TZ");
  const std::string saved_tz = saved != nullptr ? saved : "";
  int zones = 0;
  int answered_now = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(database, error)) {
    if (!entry.is_regular_file(error) || entry.file_size(error) > 65536)
      continue;
    std::ifstream stream(entry.path(), std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(stream)),
                           std::istreambuf_iterator<char>());
    if (file.compare(0, 4, "TZif") != 0) continue;
    ++zones;
    setenv("TZ", entry.path().c_str(), 1);
    tzset();
    std::vector<std::int64_t> instants;
    for (std::int64_t t = -5000000000; t < 5000000000; t += 86400 * 37 + 3607)
      instants.push_back(t);
    for (std::int64_t transition : Transitions(file))
      for (std::int64_t t : {transition - 1, transition, transition + 1})
        instants.push_back(t);
    const std::int64_t now = 1798200000;  // late in 2026
    instants.push_back(now);
    for (std::int64_t instant : instants) {
      std::optional<std::int32_t> offset = ZoneFileOffset(file, instant);
      if (instant == now && offset) ++answered_now;
      if (!offset) continue;
      const time_t t = static_cast<time_t>(instant);
      struct tm local = {};
      ASSERT_NE(localtime_r(&t, &local), nullptr);
      ASSERT_EQ(*offset, local.tm_gmtoff) << entry.path() << " at " << instant;
    }
  }
  if (saved != nullptr)
    setenv("TZ", saved_tz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  ASSERT_GT(zones, 100) << "too few zone files in " << database;
  // Zones of a fixed offset and zones whose transitions run to 2037 are
  // answered without the C library.
  EXPECT_GT(answered_now, zones / 3);
}
#endif

}  // namespace
