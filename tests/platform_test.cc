/*
 * Checks the platform layer in three areas: finding a mount's type in the text of a mount table,
 * turning a file name into the form handed to the system, and removing a leftover temporary file.
 * The first two work on strings alone and run from tables of cases. The leftover test works on
 * real files in a folder of its own, and takes each case through creating, marking, closing,
 * unlocking and removal. The name tests differ between Windows and other systems, and the leftover
 * test is built for the latter.
 */
#include "platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "mount_table.h"

namespace {

// The mount table names the server behind a FUSE mount; only the servers
// known to write where asked get the list recorded in the lock file.
TEST(MountTableTest, NamesTheServerBehindADeviceAndTrustsOnlyTheTriedOnes) {
  // The rows vary where a parser could slip: the fields before the lone "-" may be none, one or
  // two, the row for 0:5 has no "-" and so no type, and the last row ends without a line break yet
  // must still be found.
  const std::string table =
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "29 22 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "61 29 0:52 / /mnt/stick rw,nosuid,nodev - fuse.fusefat /dev/loop3 rw\n"
      "62 29 0:53 / /mnt/gluster rw - fuse.glusterfs localhost:/v rw\n"
      "63 29 0:54 / /mnt/ceph rw shared:7 master:3 - fuse.ceph-fuse ceph-fuse "
      "rw\n"
      "64 29 0:5 / /mnt/odd rw\n"
      "65 29 0:55 / /mnt/last rw - fuse.sshfs host:/srv rw";
  const struct {
    unsigned major, minor;
    const char* type;
    bool second_writes;
  } cases[] = {
      {254, 0, "ext4", false},
      {0, 52, "fuse.fusefat", false},
      {0, 53, "fuse.glusterfs", true},
      {0, 54, "fuse.ceph-fuse", true},
      {0, 55, "fuse.sshfs", false},
      {0, 5, "", false},
      {0, 2, "", false},
      {2, 54, "", false},
  };
  // Device numbers must match whole: 0:2 is the start of 0:21 and must find nothing, and 2:54
  // shares just its minor number with 0:54. An empty type, from a device not found or a row
  // without one, must also answer false to the second question.
  for (const auto& c : cases) {
    const std::string_view type = MountTypeIn(table, c.major, c.minor);
    EXPECT_EQ(type, c.type) << c.major << ":" << c.minor;
    EXPECT_EQ(FuseServerTakesSecondWrites(type), c.second_writes)
        << c.major << ":" << c.minor;
  }
}

#ifdef _WIN32

// The forms are worked out from the current directory, as the system does.
TEST(SystemPathFormTest, GivesTheSystemFullPathsWithTheLongPathPrefix) {
  // The expected forms are built from the directory the test runs in, which must lie on a drive
  // letter: in C:\work\build, drive is "C:" and parent is "C:\work".
  const std::string here = std::filesystem::current_path().u8string();
  const std::string drive = here.substr(0, 2);
  const std::string parent = here.substr(0, here.rfind('\\'));
  // At 300 characters the name is past the classic 260-character path limit, so it must come
  // through uncut.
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

// Even "../a/b" must stay unresolved here, whereas the Windows form works out such steps.
TEST(SystemPathFormTest, LeavesPosixNamesAsTheyAre) {
  for (const char* name : {"LIST.TXT", "../a/b", "/srv/l", "\xce\xa9.LST"})
    EXPECT_EQ(platform::SystemPathForm(name), name);
}

// A leftover goes only where it carries the mark asked for, is one of the
// identities asked for, has one name and is nobody's held file; where the
// system keeps no marks, nothing goes. (Windows keeps none, and removes
// nothing: there is nothing to try.)
TEST(RemoveLeftoverTest, RemovesOnlyAMarkedUnheldFile) {
  // The random token gives each run its own folder, so runs side by side do not meet over L.TMP.
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) /
      ("pickline-leftover-" + platform::RandomToken());
  std::filesystem::create_directories(dir);
  platform::Folder folder;
  ASSERT_EQ(platform::OpenFolder(dir.string() + "/", &folder), "");
  // Made-up identities, which stand for files other than the one the test creates.
  const platform::FileIdentity others[2] = {{true, 1, 2}, {true, 1, 3}};
  const struct {
    const char* what;
    const char* mark;  // the file's ("" for none)
    const char* asked;
    bool its_identity, other_identities, second_name, held, removable;
  } cases[] = {
      {"marked, by name", "pickline 00ff L.TMP", "pickline 00ff L.TMP", false,
       false, false, false, true},
      {"marked, by identity", "pickline 00ff L.TMP", "pickline 00ff L.TMP",
       true, false, false, false, true},
      {"another run's mark", "pickline 00ff L.TMP", "pickline 00fe L.TMP",
       false, false, false, false, false},
      {"another identity", "pickline 00ff L.TMP", "pickline 00ff L.TMP", false,
       true, false, false, false},
      {"two names", "pickline 00ff L.TMP", "pickline 00ff L.TMP", false, false,
       true, false, false},
      {"held by a live run", "pickline 00ff L.TMP", "pickline 00ff L.TMP",
       false, false, false, true, false},
      {"no mark", "", "pickline 00ff L.TMP", false, false, false, false, false},
      {"no mark asked for", "", "", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    platform::File file;
    bool taken = false;
    ASSERT_EQ(platform::CreateTemporaryFile(folder, "L.TMP", &file, &taken), "")
        << c.what;
    ASSERT_FALSE(taken) << c.what;
    // Marking may fail because the file system keeps no marks. That does not fail the test; the
    // result is kept and lowers what is expected of the removal below.
    const bool marked =
        *c.mark != '\0' && platform::MarkTemporaryFile(file, c.mark).empty();
    ASSERT_EQ(platform::Close(&file), "");
    // Closing the file does not end its hold, which is released separately. In the held case the
    // release waits until after the removal attempt, so the file looks like that of a run still at
    // work.
    if (!c.held) platform::ReleaseLock(&file);
    if (c.second_name)
      std::filesystem::create_hard_link(dir / "L.TMP", dir / "second");
    // Left untouched, the two entries ask for no particular identity, and the mark alone decides.
    // With its own identity in the first entry the file may go; with two foreign ones it must stay
    // although the mark fits.
    platform::FileIdentity asked[2];
    if (c.its_identity) asked[0] = file.identity;
    if (c.other_identities) std::copy(others, others + 2, asked);
    // Starts as true so that a refusal must be written by the call itself and cannot be mistaken
    // for an untouched variable.
    bool removed = true;
    // Declining to remove a file is not an error: the returned message is empty in every case, and
    // the flag alone tells the outcome.
    EXPECT_EQ(
        platform::RemoveLeftover(folder, "L.TMP", asked, c.asked, &removed), "")
        << c.what;
    // Where the system keeps no marks, nothing is proven.
    EXPECT_EQ(removed, c.removable && (marked || *c.mark == '\0')) << c.what;
    EXPECT_EQ(std::filesystem::exists(dir / "L.TMP"), !removed) << c.what;
    platform::ReleaseLock(&file);
    // Both names are cleared before the next case, whose creation of L.TMP must not find the name
    // taken. Removing a name that is already gone is no error.
    std::filesystem::remove(dir / "L.TMP");
    std::filesystem::remove(dir / "second");
  }
  platform::CloseFolder(&folder);
  std::filesystem::remove_all(dir);
}

#endif

}  // namespace
