// The start and stop copies the real binary keeps of its documents, against
// what a local user or a full disk can do to them: a disk that fills up,
// links planted in the backup folders, a pipe swapped in for a document, a
// document far too large to copy, leftovers that are not plain files.
#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "base/error_text.h"
#include "config/config_limits.h"
#include "e2e/core_process.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace dvr::test {
namespace {

namespace fs = boost::filesystem;

constexpr const char* kCoreDocument =
    "<Qorv Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"1\"/></Qorv>";

// A tmpfs of a few pages mounted on `directory` while the object lives: a
// disk that can be filled to the last byte and emptied without harm.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& directory) : path(directory) {
    fs::create_directories(path);
    mounted =
        mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
    if (!mounted) error = errno;
  }
  ~SmallDisk() {
    if (mounted) umount2(path.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Writes `name` until the disk refuses more; true when it ends full.
  bool Fill(const std::string& name) const {
    const int fd = open((path + "/" + name).c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(4096, 'f');
    int lastError = 0;
    for (;;) {
      if (write(fd, block.data(), block.size()) < 0) {
        lastError = errno;
        break;
      }
    }
    close(fd);
    return lastError == ENOSPC;
  }

  std::string path;
  bool mounted = false;
  int error = 0;
};

bool IsLink(const std::string& path) {
  return fs::is_symlink(fs::symlink_status(path));
}

unsigned ModeOf(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777u : 0u;
}

std::vector<std::string> Names(const std::string& directory) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each test stages a core directory, starts the real core there, lets it
// finish its start-up, stops it and looks at the copies and the console.
class BackupE2eTest : public StagedCoreTest {
 protected:
  BackupE2eTest() {
    WriteFile(InCore("core.xml"), kCoreDocument);
    // The paths the core logs: its directory as the kernel names it.
    core = fs::canonical(stage.coreDirectory()).string();
  }

  // One start and stop; the whole console of the run.
  std::string RunCore() {
    ConsoleCore process({stage.binary()}, stage.coreDirectory());
    EXPECT_TRUE(process.WaitUntilStarted()) << process.terminal.Output();
    StopCleanly(process);
    return process.terminal.ReadAvailable();
  }

  std::string CopyFailure(const std::string& folder, const std::string& name,
                          int error) const {
    return "Failed to copy " + core + "/" + name + " to " + core + "/" +
           folder + "/" + name + ", " + std::to_string(error) + ": " +
           ErrorText(error);
  }

  std::string core;
};

constexpr const char* kFolders[] = {"configbackupUP", "configbackupDN"};

TEST_F(BackupE2eTest, AFullDiskKeepsTheLastGoodCopies) {
  // Larger than the good copies, so that cutting the old copy down first
  // cannot make room for the new one.
  const std::string good = "<Cameras>" + std::string(8000, 'g') + "</Cameras>";
  const std::string grown =
      "<Cameras>" + std::string(40000, 'n') + "</Cameras>";
  std::vector<std::unique_ptr<SmallDisk>> disks;
  for (const char* folder : kFolders) {
    disks.push_back(std::make_unique<SmallDisk>(InCore(folder)));
    if (!disks.back()->mounted) {
      GTEST_SKIP() << "no tmpfs to fill: " << ErrorText(disks.back()->error);
    }
    WriteFile(InCore(folder) + "/cameras.xml", good);
    ASSERT_TRUE(disks.back()->Fill("filler")) << folder;
  }
  WriteFile(InCore("cameras.xml"), grown);

  const std::string console = RunCore();
  for (const char* folder : kFolders) {
    SCOPED_TRACE(folder);
    EXPECT_TRUE(Contains(console, CopyFailure(folder, "cameras.xml", ENOSPC)))
        << console;
    EXPECT_EQ(ReadFile(InCore(folder) + "/cameras.xml"), good);
    // Nothing half-written is left beside the copies.
    for (const std::string& name : Names(InCore(folder))) {
      EXPECT_TRUE(name == "filler" || name == "cameras.xml") << name;
    }
  }
  EXPECT_EQ(ReadFile(InCore("cameras.xml")), grown);
}

// A copy already in a backup folder may be a link that a local user put
// there, or a file anyone can read: each copy is made afresh, so the link
// is replaced and the copy is as private as the document less the umask.
TEST_F(BackupE2eTest, PlantedCopiesAreReplacedNeverWrittenThrough) {
  const std::string secret = stage.tempPath("secret");
  WriteFile(secret, "<Secret/>");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  ASSERT_EQ(symlink(secret.c_str(), InCore("secret.xml").c_str()), 0);
  for (const char* folder : kFolders) {
    const std::string victim = stage.tempPath(std::string("victim-") + folder);
    WriteFile(victim, "victim");
    fs::create_directories(InCore(folder));
    ASSERT_EQ(symlink(victim.c_str(), (InCore(folder) + "/core.xml").c_str()),
              0);
    const std::string open = InCore(folder) + "/secret.xml";
    WriteFile(open, "readable by all");
    ASSERT_EQ(chmod(open.c_str(), 0666), 0);
  }

  const std::string console = RunCore();
  EXPECT_FALSE(Contains(console, "Failed to copy")) << console;
  for (const char* folder : kFolders) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(ReadFile(stage.tempPath(std::string("victim-") + folder)),
              "victim");
    const std::string copy = InCore(folder) + "/core.xml";
    EXPECT_FALSE(IsLink(copy));
    EXPECT_TRUE(Contains(ReadFile(copy), "Throttling=\"1\"")) << ReadFile(copy);
    EXPECT_EQ(ReadFile(InCore(folder) + "/secret.xml"), "<Secret/>");
    EXPECT_EQ(ModeOf(InCore(folder) + "/secret.xml"), 0600u);
  }
}

// A backup folder that is itself a link would send the copies wherever it
// points: refused, each document reported, nothing written there.
TEST_F(BackupE2eTest, ABackupFolderThatIsALinkIsRefused) {
  WriteFile(InCore("cameras.xml"), "<Cameras/>");
  for (const char* folder : kFolders) {
    const std::string elsewhere = stage.tempPath(std::string("to-") + folder);
    fs::create_directories(elsewhere);
    ASSERT_EQ(symlink(elsewhere.c_str(), InCore(folder).c_str()), 0);
  }

  const std::string console = RunCore();
  for (const char* folder : kFolders) {
    SCOPED_TRACE(folder);
    EXPECT_TRUE(Contains(console, CopyFailure(folder, "cameras.xml", ELOOP)))
        << console;
    EXPECT_TRUE(Contains(console, CopyFailure(folder, "core.xml", ELOOP)));
    EXPECT_TRUE(Names(stage.tempPath(std::string("to-") + folder)).empty());
    EXPECT_TRUE(IsLink(InCore(folder)));
  }
}

// A pipe swapped in for a document between the look at its type and the
// copy: never copied (an empty copy would replace the good one), never
// reported. The swap is timed by nobody, so the race is run many times.
TEST_F(BackupE2eTest, APipeSwappedInForADocumentIsNeverCopied) {
  const std::string content = "<Hot/>";
  const std::string hot = InCore("hot.xml");
  const std::string other = InCore("hot.other");
  WriteFile(hot, content);
  ASSERT_EQ(mkfifo(other.c_str(), 0600), 0);
  std::atomic<bool> swapping{true};
  std::thread swapper([&] {
    while (swapping.load()) {
      renameat2(AT_FDCWD, hot.c_str(), AT_FDCWD, other.c_str(),
                RENAME_EXCHANGE);
    }
  });
  constexpr int kRuns = 20;
  for (int run = 0; run < kRuns && !HasFailure(); ++run) {
    SCOPED_TRACE(run);
    const std::string console = RunCore();
    EXPECT_FALSE(Contains(console, "hot.xml")) << console;
    for (const char* folder : kFolders) {
      const std::string copy = InCore(folder) + "/hot.xml";
      if (fs::exists(fs::symlink_status(copy))) {
        EXPECT_EQ(ReadFile(copy), content) << folder;
      }
    }
  }
  swapping = false;
  swapper.join();
}

TEST_F(BackupE2eTest, ADocumentTooLargeIsNotCopied) {
  const struct {
    const char* name;
    uint64_t size;
  } documents[] = {
      {"huge.xml", kLargestConfigFile + 1},
      // Beyond what 32 bits can count, so that no wrapped size passes.
      {"vast.xml", (uint64_t{1} << 32) + 1},
  };
  for (const auto& d : documents) {
    // Sparse: the size costs no disk until something copies it.
    const int fd = open(InCore(d.name).c_str(),
                        O_WRONLY | O_CREAT | O_LARGEFILE | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << ErrorText(errno);
    ASSERT_EQ(ftruncate64(fd, static_cast<off64_t>(d.size)), 0)
        << ErrorText(errno);
    close(fd);
  }

  const std::string console = RunCore();
  for (const char* folder : kFolders) {
    for (const auto& d : documents) {
      SCOPED_TRACE(std::string(folder) + "/" + d.name);
      EXPECT_TRUE(Contains(console, CopyFailure(folder, d.name, EFBIG)))
          << console;
      EXPECT_FALSE(
          fs::exists(fs::symlink_status(InCore(folder) + "/" + d.name)));
    }
    EXPECT_TRUE(fs::exists(InCore(folder) + "/core.xml"));
  }
}

// An interrupted save can leave its ".bak" as a directory, and a pipe or
// link can stand under a leftover's name: each is reported all the same.
TEST_F(BackupE2eTest, LeftoversOfEveryKindAreReported) {
  fs::create_directory(InCore("core.xml.bak"));
  ASSERT_EQ(mkfifo(InCore("cameras.xml.pending").c_str(), 0600), 0);
  ASSERT_EQ(symlink("nowhere", InCore("cameras.xml.bak").c_str()), 0);

  const std::string console = RunCore();
  for (const char* name :
       {"core.xml.bak", "cameras.xml.pending", "cameras.xml.bak"}) {
    SCOPED_TRACE(name);
    // Once at the start and once at the stop.
    const std::string line = std::string("Config: found ") + name + "\n";
    const std::size_t first = console.find(line);
    ASSERT_NE(first, std::string::npos) << console;
    EXPECT_NE(console.find(line, first + 1), std::string::npos) << console;
    for (const char* folder : kFolders) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(InCore(folder) + "/" + name)));
    }
  }
}

}  // namespace
}  // namespace dvr::test
