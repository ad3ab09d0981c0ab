#include "folder_lock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// An array and not a pointer, so that sizeof gives the text's length plus one for the closing NUL.
const char kHeader[] =
    "pickline lock file 1: runs on the lists of this folder take turns here\n";

// Leaves the list and the list being replaced at their defaults, so the formatted record is the
// header and one temporary line.
LockRecord Temporary(const std::string& name, std::uint64_t device,
                     std::uint64_t inode) {
  LockRecord record;
  record.temporary_name = name;
  record.temporary.exists = true;
  record.temporary.device = device;
  record.temporary.inode = inode;
  return record;
}

TEST(LockRecordTest, ReadsBackWhatItWrites) {
  // The name with a line feed in it comes back whole only because its length is written before it;
  // 18446744073709551615 is the largest 64-bit inode.
  for (const LockRecord& record :
       {LockRecord(), Temporary("SONGS.TMP", 2049, 131074),
        Temporary("a b\nc.TM9", 0, 18446744073709551615u),
        Temporary("\xce\xa9mega.tmp", 7, 1)}) {
    std::string bytes = FormatLockRecord(record);
    std::optional<LockRecord> read = ParseLockRecord(bytes);
    ASSERT_TRUE(read.has_value()) << bytes;
    EXPECT_EQ(read->temporary_name, record.temporary_name);
    EXPECT_EQ(read->temporary.exists, !record.temporary_name.empty());
    if (!record.temporary_name.empty()) {
      EXPECT_EQ(read->temporary.device, record.temporary.device);
      EXPECT_EQ(read->temporary.inode, record.temporary.inode);
    }
  }
  EXPECT_EQ(FormatLockRecord(LockRecord()), kHeader);
  EXPECT_EQ(ClearedLockRecordSize(), sizeof kHeader - 1);
  // The 5 before the colon is the length of L.TMP.
  EXPECT_EQ(FormatLockRecord(Temporary("L.TMP", 3, 4)),
            std::string(kHeader) + "temporary 3 4 5:L.TMP\n");
}

TEST(LockRecordTest, ReadsBackTheListLastWritten) {
  LockRecord record = Temporary("L.TMP", 3, 4);
  record.list.identity = {true, 2049, 18446744073709551615u};
  record.list.version = {true, 61000000, 1798157429822101776};
  record.list.lines = 1000000;
  std::string bytes = FormatLockRecord(record);
  // After the identity's device and inode come the size, the time of last change and the number of
  // lines.
  EXPECT_EQ(bytes, std::string(kHeader) +
                       "list 2049 18446744073709551615 61000000 "
                       "1798157429822101776 1000000\n"
                       "temporary 3 4 5:L.TMP\n");
  std::optional<LockRecord> read = ParseLockRecord(bytes);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->temporary_name, "L.TMP");
  EXPECT_TRUE(read->list.identity == record.list.identity);
  EXPECT_TRUE(read->list.version == record.list.version);
  EXPECT_EQ(read->list.lines, 1000000);
  // Without an identity, or with a version the system did not give, there
  // is nothing to record.
  record.list.version.known = false;
  // The identity and the number of lines are still set here, so the unknown version alone keeps
  // the line out.
  EXPECT_EQ(FormatLockRecord(record).find("list "), std::string::npos);
  ASSERT_TRUE(ParseLockRecord(std::string(kHeader)).has_value());
  EXPECT_FALSE(ParseLockRecord(std::string(kHeader))->list.identity.exists);
}

TEST(LockRecordTest, KnowsTheListItRecordsThroughAnyMount) {
  ListFacts recorded;
  recorded.identity = {true, 41, 7};
  recorded.version = {true, 600, 1798157429822101776};
  recorded.lines = 10;
  const platform::FileIdentity lock_file = {true, 41, 3};
  platform::File list;
  list.identity = {true, 41, 7};
  list.version = recorded.version;
  EXPECT_TRUE(RecordsList(recorded, list, lock_file));
  // Written through another machine's mount of the same file system, which
  // numbers its device another way.
  platform::File elsewhere = list;
  elsewhere.identity.device = 57;
  EXPECT_TRUE(RecordsList(recorded, elsewhere, {true, 57, 3}));
  // Rows: what differs from the recorded list as it was found.
  struct Row {
    const char* what;
    platform::File list;
    platform::FileIdentity lock_file;
  };
  platform::File other_file = list;
  other_file.identity.inode = 8;
  platform::File longer = list;
  longer.version.size = 660;
  platform::File changed = list;
  changed.version.modified += 1;
  platform::File unknown = list;
  unknown.version.known = false;
  const Row rows[] = {
      {"another file", other_file, lock_file},
      {"longer", longer, lock_file},
      {"changed within the same size", changed, lock_file},
      {"a time the system did not give", unknown, lock_file},
      {"on another device than the lock file", list, {true, 42, 3}},
      {"no lock file", list, {}},
  };
  for (const Row& row : rows)
    EXPECT_FALSE(RecordsList(recorded, row.list, row.lock_file)) << row.what;
  EXPECT_FALSE(RecordsList(ListFacts(), list, lock_file));
}

TEST(LockRecordTest, ReadsBackTheListBeingReplaced) {
  LockRecord record = Temporary("L.TMP", 3, 4);
  record.replacing = {true, 3, 18446744073709551615u};
  std::string bytes = FormatLockRecord(record);
  EXPECT_EQ(bytes, std::string(kHeader) +
                       "temporary 3 4 5:L.TMP\n"
                       "replacing 3 18446744073709551615\n");
  std::optional<LockRecord> read = ParseLockRecord(bytes);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->replacing == record.replacing);
  EXPECT_TRUE(read->temporary == record.temporary);
  // Older records say nothing of it.
  read = ParseLockRecord(FormatLockRecord(Temporary("L.TMP", 3, 4)));
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->replacing.exists);
}

TEST(LockRecordTest, AFileAboutToBeMadeIsNamedWithoutAnIdentity) {
  LockRecord record;
  record.temporary_name = "L.TMP";
  std::optional<LockRecord> read = ParseLockRecord(FormatLockRecord(record));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->temporary_name, "L.TMP");
  EXPECT_FALSE(read->temporary.exists);
}

TEST(LockRecordTest, AnEmptyFileIsALockFileJustMade) {
  // No bytes at all give an empty record, not a refusal, though a header cut short is refused.
  std::optional<LockRecord> read = ParseLockRecord("");
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->temporary_name.empty());
}

TEST(LockRecordTest, LinesOfALaterVersionAreSkipped) {
  // The unknown word cache does not stop the reading: the temporary line after it still counts. A
  // known word in another case gets no such leniency, as the entry with a capital T in the refusal
  // table shows.
  std::optional<LockRecord> read = ParseLockRecord(
      std::string(kHeader) + "cache 1 2 300 4\ntemporary 1 2 5:L.TMP\n");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->temporary_name, "L.TMP");
  // So is the pad line behind a record shorter than the one before it.
  read = ParseLockRecord(std::string(kHeader) +
                         "temporary 1 2 5:L.TMP\npad          \n");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->temporary_name, "L.TMP");
}

// A file of the lock file's name that does not start with the tool's
// header is somebody else's file.
TEST(LockRecordTest, RefusesFilesTheToolDoesNotWrite) {
  const std::string header = kHeader;
  for (const std::string& bytes : {
           std::string("my notes about the songs\n"),
           std::string("pickline lock file 1"),
           header.substr(0, header.size() - 1),
           std::string(1, '\0') + header,
           header + std::string(9000, 'x'),
           std::string(9000, '\0'),
       })
    EXPECT_FALSE(ParseLockRecord(bytes).has_value()) << bytes.substr(0, 120);
}

// Behind the header stands what the tool wrote, or what a power cut left of
// it (NUL bytes, a line cut short): the file is the tool's, and a record
// that is not all lines the tool writes names nothing, so that it can
// never name anything but a temporary name beside the lock.
TEST(LockRecordTest, WhatIsNoRecordBehindTheHeaderRecordsNothing) {
  const std::string header = kHeader;
  for (const std::string& bytes : {
           header + "pad \n" + std::string(3, '\0'),
           std::string(64, '\0'),
           header + "temporary 1 2 5:L.TMP",
           header + "temporary 1 2 6:L.TMP\n",
           header + "temporary 1 2 99:L.TMP\n",
           header + "temporary 1 2 0:\n",
           header + "temporary x 2 5:L.TMP\n",
           header + "temporary 1 2 5:L.TMP \n",
           header + "temporary 99999999999999999999 2 5:L.TMP\n",
           header + "temporary 1 2 5:L.LST\n",
           header + "temporary 1 2 8:../L.TMP\n",
           header + "temporary 1 2 8:sub/L.TMP\n",
           header + "temporary 1 2 8:C:\\L.TMP\n",
           header + "temporary 1 2 5:L.TM0\n",
           header + "temporary 1 2 4:.TMP\n" + "temporary 1 3 4:.TMP\n",
           header + "Temporary 1 2 5:L.TMP\n",
           header + "temporary 1 2 5:L.TMP\n" + std::string(1, '\0') + "\n",
           header + "list 1 2 3 4\n",
           header + "list 1 2 3 4 5 6\n",
           header + "list 1 2 3 4 x\n",
           header + "list 1 2 3 9223372036854775808 5\n",
           header + "list 1 2 3 4 5\nlist 1 2 3 4 5\n",
           header + "replacing 1\n",
           header + "replacing 1 2 3\n",
           header + "temporary 1 2 5:L.TMP\nreplacing 1 2\nreplacing 1 2\n",
       }) {
    std::optional<LockRecord> read = ParseLockRecord(bytes);
    ASSERT_TRUE(read.has_value()) << bytes.substr(0, 120);
    EXPECT_TRUE(read->temporary_name.empty()) << bytes.substr(0, 120);
    EXPECT_FALSE(read->replacing.exists) << bytes.substr(0, 120);
    EXPECT_FALSE(read->list.identity.exists) << bytes.substr(0, 120);
  }
}

TEST(LockRecordTest, ReadsBackTheRunsProof) {
  LockRecord record = Temporary("L.TMP", 3, 4);
  record.replacing = {true, 3, 9};
  record.proof = "0123456789abcdef";
  const std::string bytes = FormatLockRecord(record);
  EXPECT_EQ(bytes, std::string(kHeader) +
                       "temporary 3 4 5:L.TMP\nreplacing 3 9\n"
                       "proof 0123456789abcdef\n");
  std::optional<LockRecord> read = ParseLockRecord(bytes);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->proof, record.proof);
  // The list the last run left, with the token its mark carries.
  LockRecord left;
  left.list.identity = {true, 2049, 7};
  left.list.version = {true, 60, 1798157429822101776};
  left.list.lines = 1000;
  left.proof = "00ff";
  EXPECT_EQ(FormatLockRecord(left),
            std::string(kHeader) +
                "list 2049 7 60 1798157429822101776 1000\nproof 00ff\n");
  read = ParseLockRecord(FormatLockRecord(left));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->proof, "00ff");
  EXPECT_EQ(read->list.lines, 1000);
  EXPECT_FALSE(ProofOfLeftover(*read).has_value());
  // A record of today's lock files without a proof reads as it did.
  read = ParseLockRecord(std::string(kHeader) + "temporary 3 4 5:L.TMP\n");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->temporary_name, "L.TMP");
  EXPECT_EQ(read->proof, "");
  // A proof that is not the tool's leaves no record standing.
  for (const char* line : {"proof \n", "proof 0123X\n", "proof 0123ABCD\n",
                           "proof 12\nproof 34\n", "proof 12", "proof 12 \n"}) {
    read = ParseLockRecord(std::string(kHeader) + "temporary 3 4 5:L.TMP\n" +
                           line);
    ASSERT_TRUE(read.has_value()) << line;
    EXPECT_EQ(read->temporary_name, "") << line;
    EXPECT_EQ(read->proof, "") << line;
  }
  read = ParseLockRecord(std::string(kHeader) + "proof " +
                         std::string(65, 'a') + "\n");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->proof, "");
}

// No record proves a file the tool's by itself: only a record with the
// run's token, and then only a file carrying the mark made from that token
// and the very name, which only the file's writer can give it.
TEST(ProofOfLeftoverTest, AsksForTheRunsMarkOnTheRecordedFile) {
  LockRecord by_identity = Temporary("L.TMP", 3, 4);
  by_identity.replacing = {true, 3, 9};
  by_identity.proof = "00ff";
  std::optional<LeftoverProof> proof = ProofOfLeftover(by_identity);
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ(proof->mark, "pickline 00ff L.TMP");
  EXPECT_EQ(proof->mark, TemporaryMark("00ff", "L.TMP"));
  EXPECT_TRUE(proof->identities[0] == by_identity.temporary);
  EXPECT_TRUE(proof->identities[1] == by_identity.replacing);

  // Made by name: whatever file stands there, if it carries the mark.
  LockRecord by_name = Temporary("notes.tmp", 0, 0);
  by_name.temporary.exists = false;
  by_name.replacing = {true, 3, 9};
  by_name.proof = "00ff";
  proof = ProofOfLeftover(by_name);
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ(proof->mark, "pickline 00ff notes.tmp");
  EXPECT_FALSE(proof->identities[0].exists);
  EXPECT_FALSE(proof->identities[1].exists);

  // Without a token (an older build's record, or a forged one), nothing.
  LockRecord unproven = Temporary("L.TMP", 3, 4);
  EXPECT_FALSE(ProofOfLeftover(unproven).has_value());
  EXPECT_FALSE(ProofOfLeftover(LockRecord()).has_value());
  // The mark names the name: a list carrying the mark of the name it was
  // made under does not carry the one of any other name.
  EXPECT_NE(TemporaryMark("00ff", "SONGS.TM1"),
            TemporaryMark("00ff", "SONGS.TMP"));
}

TEST(LockFileModeTest, GivesReadAndWriteToTheClassesThatMayWrite) {
  const struct {
    // A class gets both read and write if the list lets it write or the lock file already did, and
    // the owner gets them regardless. So 0620 gives 0660, 0400 gives 0600, and 02775 gives 0660
    // without the set-group-ID bit.
    std::uint32_t list, lock, wanted;
  } cases[] =
      {
          {0644, 0, 0600},    {0600, 0, 0600}, {0664, 0, 0660},
          {0666, 0, 0666},    {0662, 0, 0666}, {0620, 0, 0660},
          {0644, 0644, 0600},  // a reader of the list cannot hold the lock
          {0644, 0660, 0660},  // other lists' writers keep their way in
          {0664, 0600, 0660}, {0400, 0, 0600}, {02775, 0, 0660},
      };
  for (const auto& c : cases)
    EXPECT_EQ(LockFileMode(c.list, c.lock), c.wanted)
        << std::oct << c.list << " " << c.lock;
}

TEST(NamesLockFileTest, KnowsTheNameInAnyCaseAndFolder) {
  for (const char* name : {"PICKLINE.LCK", "pickline.lck", "/srv/Pickline.Lck",
                           "sub/PICKLINE.LCK"})
    EXPECT_TRUE(NamesLockFile(name)) << name;
  // Only the whole last part of the path counts: a longer name, or the lock's name as a folder,
  // does not match.
  for (const char* name :
       {"PICKLINE.LST", "PICKLINE.LCK.bak", "/srv/PICKLINE.LCK/list", "LCK"})
    EXPECT_FALSE(NamesLockFile(name)) << name;
}

}  // namespace
