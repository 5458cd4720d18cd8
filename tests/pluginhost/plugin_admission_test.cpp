// What the core decides, and says, of a mapped library at load time: the
// same verdicts drive the core's load sequence and plugin-inspect.
#include "pluginhost/plugin_admission.h"

#include <gtest/gtest.h>

#include "pluginhost/plugin_abi.h"

namespace dvr {
namespace {

TEST(PluginAdmissionTest, LoadAndIdentifierVerdicts) {
  // A refusal carries a message and its level, 100 or, for an identifier already in use, 50; an
  // admission has level 0 and no text. The log index is the identifier's upper 16 bits: 0x00FF0000
  // gives 255, which still loads, and 0x01000000 gives 256, which does not. The core's own
  // identifier has an index of 0x8000 yet is reported as already loaded, so the check for a taken
  // identifier comes before the one for the index.
  const struct {
    const char* name;
    AdmissionVerdict verdict;
    bool admitted;
    int32_t level;
    const char* message;
  } cases[] = {
      {"no Load", MissingLoadVerdict("a.so"), false, 100,
       "Core: Failed to load plugin: a.so (missing symbol)"},
      {"Load succeeded", LoadVerdict("a.so", 0, 0), true, 0, ""},
      {"Load returned a status", LoadVerdict("a.so", -3, 0), false, 100,
       "plugin a.so load returned -3 error 0"},
      {"Load set an errorCode", LoadVerdict("a.so", 0, 7), false, 100,
       "plugin a.so load returned 0 error 7"},
      {"a free identifier", IdentifierVerdict("a.so", 0x00C00000, false), true,
       0, ""},
      {"log index 255, no slot but loaded",
       IdentifierVerdict("a.so", 0x00FF0000, false), true, 0, ""},
      {"an identifier taken", IdentifierVerdict("b.so", 0x00C00000, true),
       false, 50, "plugin b.so ID 0x00C00000 already loaded"},
      {"the core's own", IdentifierVerdict("c.so", CORE_PROVIDER_ID, true),
       false, 50, "plugin c.so ID 0x80000000 already loaded"},
      {"log index above 255", IdentifierVerdict("d.so", 0x01000000, false),
       false, 100,
       "plugin d.so ID 0x01000000 exceeds the log level array size, set "
       "LogLevelArraySize to 0xfff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.verdict.admitted, c.admitted);
    EXPECT_EQ(c.verdict.level, c.level);
    EXPECT_EQ(c.verdict.message, c.message);
  }
}

// Levels from -1 to 100 are adopted except 0, which leaves the level unset by the plugin. The
// slots end at index 254, so 0x00FE0000 has one and 0x00FF0000 has none.
TEST(PluginAdmissionTest, DeclaredLevelIsTakenOnlyWithASlotAndInRange) {
  const struct {
    uint32_t systemID;
    int32_t level;
    bool adopted;
  } cases[] = {
      {0x00C00000, 50, true}, {0x00C00000, -1, true},  {0x00C00000, 100, true},
      {0x00C00000, 0, false}, {0x00C00000, -2, false}, {0x00C00000, 101, false},
      {0x00FE0000, 25, true}, {0x00FF0000, 25, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AdoptsDeclaredLevel(c.systemID, c.level), c.adopted)
        << std::hex << c.systemID << std::dec << " level " << c.level;
  }
}

}  // namespace
}  // namespace dvr
