// StatusTable on the plugin status report of the real core (the core
// saves the report it hands plugins as core.xml, without the product), a
// delta and documents that are not reports.
#include <nlohmann/json.hpp>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "e2e/core_process.h"
#include "status_table.h"
#include "support/core_stage.h"
#include "support/temp_dir.h"
#include "support/test_plugins.h"

namespace dvr::web {
namespace {

using dvr::test::ChildProcess;

// One core run, with a test plugin and a library that does not map.
class StatusTableTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    stage = new dvr::test::CoreStage();
    const std::string plugins = stage->coreDirectory() + "/plugins/";
    boost::filesystem::create_directories(plugins);
    dvr::test::InstallTestPlugin("tp_full", plugins + "viewer.so",
                                 "systemID 0x00060000\n");
    dvr::test::WriteFile(plugins + "broken.so", "not a library\n");
    dvr::test::ConsoleCore core({stage->binary()});
    ASSERT_TRUE(core.WaitUntilStarted());
    dvr::test::StopCleanly(core);
    report = new std::string(
        dvr::test::ReadFile(stage->coreDirectory() + "/core.xml"));
  }
  static void TearDownTestSuite() {
    delete report;
    delete stage;
  }
  // The core's report as handed to plugins: with the product at its end.
  static std::string WithProduct() {
    std::string text = *report;
    const std::size_t end = text.rfind("</Qorv>");
    if (end == std::string::npos) return text;
    return text.insert(
        end, "<Product Family=\"Sentrovue\" Version=\"20.12.6.0\" />");
  }

  static dvr::test::CoreStage* stage;
  static std::string* report;
  StatusTable table;
};

dvr::test::CoreStage* StatusTableTest::stage = nullptr;
std::string* StatusTableTest::report = nullptr;

TEST_F(StatusTableTest, ShowsTheCoreReportRowByRow) {
  const std::string text = WithProduct();
  ASSERT_TRUE(table.Update(text.data(), text.size())) << text;
  const nlohmann::json status = nlohmann::json::parse(table.Json());
  EXPECT_EQ(status["product"]["family"], "Sentrovue");
  EXPECT_EQ(status["product"]["version"], "20.12.6.0");
  EXPECT_EQ(status["throttling"], 1) << text;
  // No supervisor identified itself to this core.
  EXPECT_TRUE(status["supervisor"].is_null());
  EXPECT_TRUE(status["totalLoadMs"].is_number_unsigned());
  EXPECT_TRUE(status["totalOpenMs"].is_number_unsigned());

  const nlohmann::json& plugins = status["plugins"];
  ASSERT_EQ(plugins.size(), 2U) << status.dump(2);
  EXPECT_EQ(plugins[0]["id"], "0x80000000");
  EXPECT_EQ(plugins[0]["file"], "dvrcore");
  EXPECT_EQ(plugins[1]["id"], "0x00060000");
  EXPECT_EQ(plugins[1]["file"], "viewer.so");
  EXPECT_EQ(plugins[1]["openCode"], 0);
  for (const char* field :
       {"loadMs", "openMs", "logLevel", "logLevelDefault"}) {
    EXPECT_TRUE(plugins[1][field].is_number()) << field;
  }
  const nlohmann::json& failed = status["failed"];
  ASSERT_EQ(failed.size(), 1U) << status.dump(2);
  EXPECT_EQ(failed[0]["file"], "broken.so");
  EXPECT_FALSE(failed[0]["error"].get<std::string>().empty());
}

TEST_F(StatusTableTest, ADeltaOrGarbageLeavesTheTableAsItWas) {
  ASSERT_TRUE(table.Update(report->data(), report->size()));
  const std::string before = table.Json();
  EXPECT_TRUE(nlohmann::json::parse(before)["product"].is_null());
  const std::string cut = report->substr(0, report->size() / 2);
  const std::string cases[] = {
      ("<Qorv Delta=\"1\"><Modules><Module><Plugin ID=\"393216\" "
       "LogLevel=\"0\"/></Module></Modules></Qorv>"),
      cut,
      "",
      "not xml at all",
      "<Other Delta=\"0\"><Modules/></Other>",
      "<Qorv Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"0\"/></Qorv>",
      // A row without its numbers.
      ("<Qorv Delta=\"0\"><Modules><Module ID=\"-2147483648\" Name=\"Core\">"
       "<Plugin ID=\"x\" Filename=\"a.so\"/></Module></Modules></Qorv>"),
      std::string("<Qorv Delta=\"0\">\0</Qorv>", 24),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(table.Update(text.data(), text.size()));
    EXPECT_EQ(table.Json(), before);
  }
  EXPECT_FALSE(table.Update(nullptr, 10));
  EXPECT_EQ(table.Json(), before);
}

}  // namespace
}  // namespace dvr::web
