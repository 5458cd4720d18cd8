// How the core opens its documents and keeps damaged ones aside.
#include "config/document_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace dvr {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Each kept copy takes the next free name and none is replaced; once the
// names run out the file stays where it is.
TEST(DocumentFilesTest, KeepAsideNeverReplacesAnEarlierCopy) {
  const TempDir dir;
  const std::string file = dir / "core.xml";
  WriteFile(file + ".damaged.1", "planted");
  for (const char* expected :
       {"core.xml.damaged", "core.xml.damaged.2", "core.xml.damaged.3"}) {
    WriteFile(file, expected);
    std::string keptAs;
    ASSERT_EQ(KeepAside(file, keptAs), 0);
    EXPECT_EQ(keptAs, dir / expected);
    EXPECT_EQ(ReadFile(keptAs), expected);
  }
  EXPECT_EQ(ReadFile(file + ".damaged.1"), "planted");
  for (int copy = 4; copy < 100; ++copy) {
    WriteFile(file + ".damaged." + std::to_string(copy), "");
  }
  WriteFile(file, "last");
  std::string keptAs;
  EXPECT_EQ(KeepAside(file, keptAs), EEXIST);
  EXPECT_EQ(ReadFile(file), "last");
  EXPECT_EQ(KeepAside(dir / "absent.xml", keptAs), ENOENT);
}

TEST(DocumentFilesTest, OnlyRegularFilesHaveASize) {
  const TempDir dir;
  const std::string pipe = dir / "pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string huge = dir / "huge";
  WriteFile(huge, "");
  ASSERT_EQ(truncate64(huge.c_str(), off64_t{1} << 40), 0);
  const struct {
    std::string path;
    bool regular;
    uint64_t size;
  } cases[] = {{pipe, false, 0},
               {dir.path(), false, 0},
               {huge, true, uint64_t{1} << 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A pipe without a writer opens at once.
    const int fd = OpenDocument(c.path);
    ASSERT_GE(fd, 0);
    uint64_t size = 0;
    errno = 0;
    EXPECT_EQ(RegularFileSize(fd, size), c.regular);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(size, c.size);
    close(fd);
  }
}

}  // namespace
}  // namespace dvr
