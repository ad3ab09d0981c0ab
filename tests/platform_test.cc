/*
 * Checks the path form handed to the system, with a separate test for Windows and for other
 * platforms. On Windows relative names become full paths with a long-path prefix; elsewhere a name
 * must come back unchanged.
 */
#include "platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

#ifdef _WIN32

// The forms are worked out from the current directory, as the system does.
TEST(SystemPathFormTest, GivesTheSystemFullPathsWithTheLongPathPrefix) {
  // The expected forms need a current directory on a drive letter and below its root. In C:\WORK
  // both `drive` and `parent` are C:, and each case adds its own backslash.
  const std::string here = std::filesystem::current_path().u8string();
  const std::string drive = here.substr(0, 2);
  const std::string parent = here.substr(0, here.rfind('\\'));
  // Longer than the classic Windows limit of 260 characters for a path.
  const std::string long_name(300, 'n');
  const struct {
    std::string name;
    std::string form;
  } cases[] = {
      {"LIST.TXT", "\\\\?\\" + here + "\\LIST.TXT"},
      {"sub/LIST.TXT", "\\\\?\\" + here + "\\sub\\LIST.TXT"},
      {"..\\LIST.TXT", "\\\\?\\" + parent + "\\LIST.TXT"},
      {"\\LIST.TXT", "\\\\?\\" + drive + "\\LIST.TXT"},
      {drive + "LIST.TXT", "\\\\?\\" + here + "\\LIST.TXT"},
      {"C:/A/./B/../L.LST", "\\\\?\\C:\\A\\L.LST"},
      {"\\\\server\\share\\L.LST", "\\\\?\\UNC\\server\\share\\L.LST"},
      {"//server/share/L.LST", "\\\\?\\UNC\\server\\share\\L.LST"},
      {"\\\\?\\C:\\X\\L.LST", "\\\\?\\C:\\X\\L.LST"},
      {"NUL", "\\\\.\\NUL"},
      {"\xce\xa9mega.LST", "\\\\?\\" + here + "\\\xce\xa9mega.LST"},
      {"\xe6\x97\xa5\xe6\x9c\xac.LST",
       "\\\\?\\" + here + "\\\xe6\x97\xa5\xe6\x9c\xac.LST"},
      {long_name, "\\\\?\\" + here + "\\" + long_name},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::SystemPathForm(c.name), c.form) << c.name;
}

#else

TEST(SystemPathFormTest, LeavesPosixNamesAsTheyAre) {
  for (const char* name : {"LIST.TXT", "../a/b", "/srv/l", "\xce\xa9.LST"})
    EXPECT_EQ(platform::SystemPathForm(name), name);
}

#endif

}  // namespace
