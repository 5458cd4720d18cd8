/*
 * Builds status documents from hand-made inputs and compares the printed XML as text, so that the
 * order of elements and attributes counts as well as their values. CoreOnly supplies the smallest
 * input, and the tests add plugins, failed libraries and a supervisor to it. BuildStatusDocument
 * fills the document first; AppendProduct then extends it for the copy sent as an event.
 */
#include "pluginhost/plugin_status.h"

#include <string>

#include <gtest/gtest.h>
#include <tinyxml.h>

namespace dvr {
namespace {

// Empty indent and line break put the whole document on one line, so the expected strings need no
// layout.
std::string Printed(const TiXmlDocument& document) {
  TiXmlPrinter printer;
  printer.SetIndent("");
  printer.SetLineBreak("");
  document.Accept(&printer);
  return printer.Str();
}

StatusRow Row(uint32_t id, const char* filename, int64_t load, int64_t open,
              int32_t openCode, int32_t level, int32_t levelDefault) {
  StatusRow row;
  row.id = id;
  row.filename = filename;
  row.loadTimeMs = load;
  row.openTimeMs = open;
  row.openCode = openCode;
  row.logLevel = level;
  row.logLevelDefault = levelDefault;
  return row;
}

StatusInputs CoreOnly() {
  StatusInputs inputs;
  inputs.coreVersion = "20.12.6.0";
  inputs.core = Row(0x80000000u, "dvrcore", 0, 0, 0, 25, 25);
  return inputs;
}

// IDs print as signed 32-bit numbers, so the core's 0x80000000 appears as -2147483648.
const char* const kCoreRow =
    "<Plugin ID=\"-2147483648\" Filename=\"dvrcore\" Opened=\"1\" "
    "LoadTimeMs=\"0\" OpenTimeMs=\"0\" OpenCode=\"0\" LogLevel=\"25\" "
    "LogLevelDefault=\"25\" />";

TEST(PluginStatusTest, ACoreAloneReportsItsOwnRowAndNothingElse) {
  TiXmlDocument document;
  BuildStatusDocument(CoreOnly(), document);
  EXPECT_EQ(Printed(document),
            std::string("<?xml ?><Qorv Delta=\"0\">"
                        "<Memory ID=\"-2147483648\" Throttling=\"1\" />"
                        "<Modules TotalLoadTimeMs=\"0\" TotalOpenTimeMs=\"0\">"
                        "<Module ID=\"-2147483648\" Name=\"Core\" "
                        "Version=\"20.12.6.0\">") +
                kCoreRow + "</Module></Modules></Qorv>");
}

TEST(PluginStatusTest, PluginsSupervisorAndFailuresInTheirPlaces) {
  StatusInputs inputs = CoreOnly();
  inputs.memoryThrottling = false;
  // 0x00050001 prints as 327681, and 0x80000001 as -2147483647. The load time 0x100000002 shows as
  // 2, which with the 3 of a.so and the core's 0 makes the total of 5.
  inputs.plugins = {Row(0x00050001u, "a.so", 3, 4, -5, 50, 25),
                    Row(0x80000001u, "b.so", 0x100000002LL, 1, 0, -1, -1)};
  // These come out as m.so with number 1 and z.so with number 2, not in the order given here. Each
  // number appears twice: on a Plugin row with OpenCode 79 inside the core's module, and on a
  // Module of its own whose Version carries the error text.
  inputs.failedPlugins = {{"z.so", "z.so: bad"}, {"m.so", "m.so: worse"}};
  inputs.supervisorFile = "vigild";
  inputs.supervisorVersion = "9.9";
  TiXmlDocument document;
  BuildStatusDocument(inputs, document);
  // Inside the core's module the order is the core, the loaded plugins, the supervisor's Library
  // row, then the failed libraries.
  EXPECT_EQ(
      Printed(document),
      std::string("<?xml ?><Qorv Delta=\"0\">"
                  "<Memory ID=\"-2147483648\" Throttling=\"0\" />"
                  // Times count by their low 32 bits, and so do the sums.
                  "<Modules TotalLoadTimeMs=\"5\" TotalOpenTimeMs=\"5\">"
                  "<Module ID=\"-2147483648\" Name=\"Core\" "
                  "Version=\"20.12.6.0\">") +
          kCoreRow +
          "<Plugin ID=\"327681\" Filename=\"a.so\" Opened=\"1\" "
          "LoadTimeMs=\"3\" OpenTimeMs=\"4\" OpenCode=\"-5\" LogLevel=\"50\" "
          "LogLevelDefault=\"25\" />"
          "<Plugin ID=\"-2147483647\" Filename=\"b.so\" Opened=\"1\" "
          "LoadTimeMs=\"2\" OpenTimeMs=\"1\" OpenCode=\"0\" LogLevel=\"-1\" "
          "LogLevelDefault=\"-1\" />"
          "<Library Name=\"vigild\" Filename=\"vigild\" Version=\"9.9\" />"
          "<Plugin ID=\"1\" Filename=\"m.so\" Opened=\"1\" LoadTimeMs=\"0\" "
          "OpenTimeMs=\"0\" OpenCode=\"79\" LogLevel=\"-1\" "
          "LogLevelDefault=\"-1\" />"
          "<Plugin ID=\"2\" Filename=\"z.so\" Opened=\"1\" LoadTimeMs=\"0\" "
          "OpenTimeMs=\"0\" OpenCode=\"79\" LogLevel=\"-1\" "
          "LogLevelDefault=\"-1\" />"
          "</Module>"
          "<Module ID=\"1\" Name=\"m.so\" Version=\"m.so: worse\" />"
          "<Module ID=\"2\" Name=\"z.so\" Version=\"z.so: bad\" />"
          "</Modules></Qorv>");
}

TEST(PluginStatusTest, TheEventCopyEndsWithTheProduct) {
  StatusInputs inputs = CoreOnly();
  inputs.supervisorFile = "vigild";  // without a version: no library row
  TiXmlDocument document;
  BuildStatusDocument(inputs, document);
  AppendProduct(document, "Sentrovue", "20.12.6.0");
  const std::string text = Printed(document);
  EXPECT_EQ(text.find("<Library"), std::string::npos);
  // The text searched for runs from the end of Modules to the end of the root, so it matches only
  // if Product directly follows Modules and is the last child.
  EXPECT_NE(text.find("</Modules><Product Family=\"Sentrovue\" "
                      "Version=\"20.12.6.0\" /></Qorv>"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace dvr
