// The configuration backup, run against real files: a working directory
// and a core directory side by side in a temporary directory.
#include "config/config_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "base/error_text.h"
#include "config/config_limits.h"
#include "log/level_table.h"
#include "log/log.h"
#include "support/temp_dir.h"

namespace dvr {
namespace {

namespace fs = boost::filesystem;

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// One recorded log message. Equality serves the whole-vector comparisons in the tests, and the
// ordering exists only so that two lists can be sorted before they are compared.
struct Logged {
  int32_t level;
  std::string text;
  bool operator==(const Logged& other) const {
    return level == other.level && text == other.text;
  }
  // Level decides first and text breaks ties, so {50, "b"} sorts before {75, "a"}. Two messages
  // tie only when they are equal, which makes the sorted order of a given set unique.
  bool operator<(const Logged& other) const {
    return level != other.level ? level < other.level : text < other.text;
  }
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Logged. A failed comparison then prints 50 "Config: found ..." instead of raw bytes.
void PrintTo(const Logged& logged, std::ostream* out) {
  *out << logged.level << " \"" << logged.text << '"';
}

// Global because RecordLog is registered as a plain function and cannot reach the fixture. It
// outlives each test, so it has to be cleared before a run whose messages are checked.
std::vector<Logged> logged;

// Keeps only log events that carry the message category bit and have text; everything else is
// dropped without failing the test. The text is copied into a std::string because the pointer is
// of no use once the caller returns.
int RecordLog(_EventParmsIn* in, _EventParmsOut* /*out*/) {
  if (in->eventType == EVT_LOG && (in->category & CAT_LOG_MESSAGE) != 0 &&
      in->data != nullptr) {
    // The text is NUL-terminated and lives on the caller's stack.
    logged.push_back({in->payload.fields.logLevel,
                      std::string(static_cast<const char*>(in->data))});
  }
  return 0;
}

const char* BackupName(BackupDirection direction) {
  return direction == BackupDirection::kUp ? "configbackupUP"
                                           : "configbackupDN";
}

constexpr BackupDirection kDirections[] = {BackupDirection::kUp,
                                           BackupDirection::kDown};

// Masking with 07777 drops the file type and keeps the permission, set-id and sticky bits: 0100600
// becomes 0600. A path that cannot be examined gives 0, so a missing copy fails a comparison with
// any non-zero mode. stat follows links, so a link reports its target's mode.
unsigned ModeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777u : 0u;
}

// Name to content of everything in `directory`; anything but a regular
// file shows as a marker, so a link or a directory copied in is caught.
std::map<std::string, std::string> Contents(const std::string& directory) {
  std::map<std::string, std::string> contents;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    // symlink_status looks at the entry itself. With plain status, a link to a regular file would
    // count as regular and pass for a real copy.
    contents[name] = fs::is_regular_file(fs::symlink_status(entry.path()))
                         ? ReadFile(entry.path().string())
                         : "<not a regular file>";
  }
  return contents;
}

// Runs each test in a working directory of its own with the core's umask,
// logging through a recording core event function.
class ConfigBackupTest : public testing::Test {
 protected:
  void SetUp() override {
    // Taken before the chdir below, since TearDown needs the original directory to return to.
    saved = fs::current_path();
    // Set before the directories are made, so they too are created without group or other access.
    // The mode checks in the tests depend on this exact mask.
    savedMask = umask(077);
    fs::create_directory(dir / "work");
    fs::create_directory(core);
    ASSERT_EQ(chdir((dir / "work").c_str()), 0) << ErrorText(errno);
    // The working directory as the process sees it, links resolved.
    work = fs::current_path().string();
    for (auto& level : levels) level = -1;
    levels[0] = 0;
    // Drops whatever an earlier test recorded.
    logged.clear();
    SetCoreEventFunction(&RecordLog, &levels);
  }

  void TearDown() override {
    // The address of levels was handed over in SetUp, so the registration is withdrawn here, while
    // the fixture and its table still exist.
    SetCoreEventFunction(nullptr, nullptr);
    umask(savedMask);
    fs::current_path(saved);
  }

  std::string Backup(BackupDirection direction) const {
    return core + "/" + BackupName(direction);
  }

  TempDir dir;
  // Initialized from dir, so it has to be declared after it: members are constructed in
  // declaration order.
  const std::string core = dir / "core";
  // Can differ from dir / "work" when the temporary path contains a link. Expected log messages
  // are built from this form.
  std::string work;

 private:
  fs::path saved;
  mode_t savedMask = 0;
  LevelTable levels;
};

TEST_F(ConfigBackupTest, FirstStartInAnEmptyDirectoryCreatesAnEmptyBackup) {
  BackupConfiguration(core, BackupDirection::kUp);
  ASSERT_TRUE(fs::is_directory(Backup(BackupDirection::kUp)));
  EXPECT_TRUE(Contents(Backup(BackupDirection::kUp)).empty());
  // The umask of 077 removes all group and other bits, leaving 0700 for a directory its owner can
  // fully use.
  EXPECT_EQ(ModeOf(Backup(BackupDirection::kUp)), 0700u);
  EXPECT_FALSE(fs::exists(Backup(BackupDirection::kDown)));
  EXPECT_TRUE(logged.empty());
}

// One table drives both halves: the first loop creates the entries in the working directory, the
// second derives the expected copies and messages from the outcome column. A new name pattern
// needs only a new row.
TEST_F(ConfigBackupTest, CopiesDocumentsAndReportsLeftoversByLastExtension) {
  enum class Made { kFile, kDirectory, kLink, kDanglingLink };
  enum class Outcome { kCopied, kFound, kIgnored, kCopyFails };
  const struct {
    const char* name;
    Made made;
    unsigned mode;  // of a file made; of its copy, less the umask
    Outcome outcome;
  } entries[] = {
      {"core.xml", Made::kFile, 0644, Outcome::kCopied},
      {"plugins.xml", Made::kFile, 0400, Outcome::kCopied},
      {"core.xml.pending", Made::kFile, 0644, Outcome::kFound},
      {"core.xml.bak", Made::kFile, 0644, Outcome::kFound},
      {"notes.bak", Made::kFile, 0644, Outcome::kIgnored},
      {"xml.pending", Made::kFile, 0644, Outcome::kIgnored},
      {"core.xml~", Made::kFile, 0644, Outcome::kIgnored},
      {"CORE.XML", Made::kFile, 0644, Outcome::kIgnored},
      {"core.XML.bak", Made::kFile, 0644, Outcome::kIgnored},
      {"core.xml.BAK", Made::kFile, 0644, Outcome::kIgnored},
      {"core.xml.pending.tmp", Made::kFile, 0644, Outcome::kIgnored},
      {"x.xml", Made::kDirectory, 0, Outcome::kIgnored},
      // An interrupted save can leave one as a directory.
      {"old.xml.bak", Made::kDirectory, 0, Outcome::kFound},
      {"linked.xml", Made::kLink, 0644, Outcome::kCopied},
      {"gone.xml", Made::kDanglingLink, 0, Outcome::kCopyFails},
  };
  for (const auto& e : entries) {
    const std::string path = work + "/" + e.name;
    const std::string content = std::string("content of ") + e.name;
    switch (e.made) {
      case Made::kFile:
        WriteFile(path, content);
        // The mode is set explicitly because the umask would have cut a requested 0644 to 0600 at
        // creation. chmod is not subject to the umask.
        ASSERT_EQ(chmod(path.c_str(), e.mode), 0);
        break;
      case Made::kDirectory:
        // Listed non-recursively: a document inside is never reached.
        fs::create_directory(path);
        WriteFile(path + "/inner.xml", "inner");
        break;
      case Made::kLink:
        // The target lies outside the working directory, so only the link is listed there. The
        // copy has to be a regular file with the target's content.
        WriteFile(dir / e.name, content);
        ASSERT_EQ(chmod((dir / e.name).c_str(), e.mode), 0);
        ASSERT_EQ(symlink((dir / e.name).c_str(), path.c_str()), 0);
        break;
      case Made::kDanglingLink:
        // The relative target is never created, so opening the link fails with ENOENT.
        ASSERT_EQ(symlink("missing.xml", path.c_str()), 0);
        break;
    }
  }

  // The second direction runs over the same unchanged working directory and must give the same
  // copies and messages in its own folder.
  for (const BackupDirection direction : kDirections) {
    const std::string backup = Backup(direction);
    SCOPED_TRACE(backup);
    logged.clear();
    BackupConfiguration(core, direction);

    std::map<std::string, std::string> copies;
    std::vector<Logged> expected;
    for (const auto& e : entries) {
      switch (e.outcome) {
        case Outcome::kCopied:
          copies[e.name] = std::string("content of ") + e.name;
          // 0700 is what the umask of 077 leaves of 0777: a document of 0644 gives a copy of 0600,
          // and one of 0400 stays 0400.
          EXPECT_EQ(ModeOf(backup + "/" + e.name), e.mode & 0700u) << e.name;
          break;
        case Outcome::kFound:
          expected.push_back({50, std::string("Config: found ") + e.name});
          break;
        case Outcome::kCopyFails:
          expected.push_back({75, "Failed to copy " + work + "/" + e.name +
                                      " to " + backup + "/" + e.name + ", " +
                                      std::to_string(ENOENT) + ": " +
                                      ErrorText(ENOENT)});
          break;
        case Outcome::kIgnored:
          break;
      }
    }
    // Comparing the whole map also proves absence: an ignored name, a directory or a remnant of
    // the failed copy would show up as an extra key.
    EXPECT_EQ(Contents(backup), copies);
    // Listing order is the file system's own.
    std::vector<Logged> got = logged;
    // Sorting does not remove duplicates, so a message logged twice still makes the lists differ.
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
  }
}

TEST_F(ConfigBackupTest, UncreatableBackupDirectoryIsLoggedAndNothingCopied) {
  WriteFile(work + "/core.xml", "document");
  const struct {
    const char* what;
    std::string coreDirectory;
    bool fileInTheWay;
    int error;
  } cases[] = {
      {"a file in its place", core, true, EEXIST},
      {"no core directory", dir / "missing", false, ENOENT},
  };
  for (const auto& c : cases) {
    for (const BackupDirection direction : kDirections) {
      const std::string backup = c.coreDirectory + "/" + BackupName(direction);
      SCOPED_TRACE(testing::Message() << c.what << ": " << backup);
      // The file occupies the very path the directory needs, which gives EEXIST. In the other case
      // the parent is absent, which gives ENOENT.
      if (c.fileInTheWay) WriteFile(backup, "in the way");
      logged.clear();
      BackupConfiguration(c.coreDirectory, direction);
      // Going on would have logged a failed copy into it as well.
      const std::vector<Logged> expected = {
          {75, "Failed to create config backup directory " + backup + ", " +
                   std::to_string(c.error) + ": " + ErrorText(c.error)}};
      EXPECT_EQ(logged, expected);
      if (c.fileInTheWay) {
        EXPECT_EQ(ReadFile(backup), "in the way");
      } else {
        // The missing parent must not be created along the way.
        EXPECT_FALSE(fs::exists(c.coreDirectory));
      }
    }
  }
}

TEST_F(ConfigBackupTest, DeletedDocumentKeepsItsCopiesInBothDirections) {
  WriteFile(work + "/core.xml", "core");
  WriteFile(work + "/old.xml", "old");
  BackupConfiguration(core, BackupDirection::kDown);  // an earlier stop
  BackupConfiguration(core, BackupDirection::kUp);
  fs::remove(work + "/old.xml");
  // By now only core.xml is left to copy. The old.xml expected in this folder comes from the first
  // run above, so a backup that emptied its folder first would fail here.
  BackupConfiguration(core, BackupDirection::kDown);

  const std::map<std::string, std::string> both = {{"core.xml", "core"},
                                                   {"old.xml", "old"}};
  EXPECT_EQ(Contents(Backup(BackupDirection::kUp)), both);
  EXPECT_EQ(Contents(Backup(BackupDirection::kDown)), both);
  EXPECT_TRUE(logged.empty());
}

TEST_F(ConfigBackupTest, ReplacedCopyHasTheNewContent) {
  const std::string document = work + "/core.xml";
  const std::string up = Backup(BackupDirection::kUp) + "/core.xml";
  const std::string down = Backup(BackupDirection::kDown) + "/core.xml";

  WriteFile(document, "the document as it was at the first start");
  BackupConfiguration(core, BackupDirection::kUp);
  WriteFile(document, "at stop");  // shorter: no tail of the old copy stays
  BackupConfiguration(core, BackupDirection::kDown);
  // The run for the other direction must leave this folder's copy alone.
  EXPECT_EQ(ReadFile(up), "the document as it was at the first start");
  EXPECT_EQ(ReadFile(down), "at stop");

  WriteFile(document, "next start");
  BackupConfiguration(core, BackupDirection::kUp);
  EXPECT_EQ(ReadFile(up), "next start");
  EXPECT_EQ(ReadFile(down), "at stop");
  EXPECT_TRUE(logged.empty());
}

// Whatever stands under a copy's name is replaced by a file of its own,
// never written through, with the document's bits less the umask; the
// temporary the copy is written under is gone afterwards.
TEST_F(ConfigBackupTest, ACopyReplacesWhatStandsInItsPlace) {
  WriteFile(work + "/core.xml", "document");
  ASSERT_EQ(chmod((work + "/core.xml").c_str(), 0640), 0);
  const std::string outside = dir / "outside";
  const struct {
    const char* what;
    const char* name;  // made in the backup folder before the copy
    bool link;
  } cases[] = {
      {"a link to a file elsewhere", "core.xml", true},
      {"a file anyone can write", "core.xml", false},
      {"a temporary left as a link", "core.xml.tmp", true},
      {"a temporary left as a file", "core.xml.tmp", false},
  };
  for (const auto& c : cases) {
    for (const BackupDirection direction : kDirections) {
      const std::string backup = Backup(direction);
      SCOPED_TRACE(testing::Message() << c.what << ": " << backup);
      // Each round starts from a fresh folder, so nothing planted or copied in the previous round
      // can affect it.
      fs::remove_all(backup);
      fs::create_directory(backup);
      WriteFile(outside, "outside");
      const std::string planted = backup + "/" + c.name;
      if (c.link) {
        ASSERT_EQ(symlink(outside.c_str(), planted.c_str()), 0);
      } else {
        WriteFile(planted, "planted");
        // Without this the umask would leave the planted file at 0600, the same mode expected of
        // the copy, and a reused file would go unnoticed.
        ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
      }
      logged.clear();
      BackupConfiguration(core, direction);
      const std::map<std::string, std::string> copies = {
          {"core.xml", "document"}};
      // A remaining core.xml.tmp would add a key, and a link still standing at core.xml would show
      // as the marker.
      EXPECT_EQ(Contents(backup), copies);
      // The document's 0640 less the umask of 077 is 0600, unlike the 0666 of a planted file.
      EXPECT_EQ(ModeOf(backup + "/core.xml"), 0600u);
      EXPECT_EQ(ReadFile(outside), "outside");
      EXPECT_TRUE(logged.empty());
    }
  }
}

// Pins the limit as inclusive: a file of exactly kLargestConfigFile bytes is copied, and one byte
// more is refused with EFBIG.
TEST_F(ConfigBackupTest, ADocumentBeyondTheLargestSizeIsNotCopied) {
  const struct {
    const char* name;
    uint64_t size;
    bool copied;
  } documents[] = {
      {"largest.xml", kLargestConfigFile, true},
      {"larger.xml", kLargestConfigFile + 1, false},
  };
  std::vector<Logged> expected;
  for (const auto& d : documents) {
    const std::string path = work + "/" + d.name;
    // Sparse, so that only a copy costs blocks.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << ErrorText(errno);
    // Extends the empty file to the wanted size without writing any data.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(d.size)), 0) << ErrorText(errno);
    close(fd);
    if (!d.copied) {
      expected.push_back({75, "Failed to copy " + path + " to " +
                                  Backup(BackupDirection::kUp) + "/" + d.name +
                                  ", " + std::to_string(EFBIG) + ": " +
                                  ErrorText(EFBIG)});
    }
  }
  BackupConfiguration(core, BackupDirection::kUp);
  for (const auto& d : documents) {
    SCOPED_TRACE(d.name);
    const std::string copy = Backup(BackupDirection::kUp) + "/" + d.name;
    if (d.copied) {
      EXPECT_EQ(fs::file_size(copy), d.size);
    } else {
      // symlink_status makes even a dangling link count as existing, so nothing at all may stand
      // under the name.
      EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));
    }
  }
  // Only the larger document adds a message, so listing order cannot matter and no sort is needed.
  EXPECT_EQ(logged, expected);
}

}  // namespace
}  // namespace dvr
