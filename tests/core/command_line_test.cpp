/*
 * Feeds argument lists to ScanCommandLine and compares the help flag and the descriptor it returns
 * with a table.
 */
#include "core/command_line.h"

#include <gtest/gtest.h>

namespace dvr {
namespace {

TEST(CommandLineTest, ScansOptionsUntilTheDescriptor) {
  // The first -h option or plain argument ends the scan: "7", "-h" gives 7 without help, while
  // "-x", "-h", "3" leaves -1.
  const struct {
    std::vector<std::string> args;
    bool help;
    int fd;
  } cases[] = {
      {{}, false, -1},
      {{"-h"}, true, -1},
      {{"-help"}, true, -1},
      {{"-hx"}, true, -1},
      {{"--help"}, false, -1},
      {{"-"}, false, -1},
      {{"-q", "7"}, false, 7},
      {{"7", "-h"}, false, 7},
      {{"abc"}, false, 0},
      {{"  12"}, false, 12},
      {{"12xyz"}, false, 12},
      {{"-5"}, false, -1},
      {{"+9"}, false, 9},
      {{""}, false, 0},
      {{"-x", "-h", "3"}, true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const CommandLine line = ScanCommandLine(c.args);
    EXPECT_EQ(line.help, c.help);
    EXPECT_EQ(line.descriptor, c.fd);
  }
}

}  // namespace
}  // namespace dvr
