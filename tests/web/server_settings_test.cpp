/*
 * Loads settings from a folder that each case prepares afresh, and checks both the returned
 * WebSettings and what the load left on disk. A table drives the values and faults of web.xml. The
 * other tests cover a missing file, a file without a user, and one that cannot be read. Where a
 * load is expected to write, a second load of the same folder shows that the result can be read
 * back and that nothing further is made.
 */
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "password_hash.h"
#include "support/temp_dir.h"
#include "web_settings.h"

namespace dvr::web {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

unsigned Mode(const std::string& path) {
  // Zeroed, so that a failed stat returns mode 0 and the caller's comparison with 0600 fails as
  // well.
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  // Drops the file type bits and keeps the permission, set-id and sticky bits, so a comparison
  // with 0600 also rules out access for group and others.
  return status.st_mode & 07777;
}

// Both values are pasted in unescaped, so a quote or an angle bracket in either would change the
// XML around it.
std::string User(const std::string& name, const std::string& hash) {
  return "<User name=\"" + name + "\" hash=\"" + hash + "\"/>";
}

TEST(WebSettingsTest, ReadsEachValueOrNamesTheFault) {
  const std::string hash = HashPassword("secret");
  ASSERT_FALSE(hash.empty());
  const std::string user = User("admin", hash);
  // The good rows sit on the limits (ports 1 and 65535, 1 and 256 clients) and the faulty ones
  // just past them (0 and 65536, 0 and 257). The first row sets no attribute and so expects the
  // defaults. In rows with ok false, the last three fields are fillers that are not compared.
  const struct {
    std::string text;
    bool ok;
    std::string problem;  // a part of it
    std::string address;
    uint16_t port;
    unsigned maxClients;
  } cases[] = {
      {"<Web>" + user + "</Web>", true, "", "127.0.0.1", 8480, 32},
      {"<Web address=\"::1\" port=\"1\" maxClients=\"256\">" + user + "</Web>",
       true, "", "::1", 1, 256},
      {"<Web address=\"0.0.0.0\" port=\"65535\" maxClients=\"1\">" + user +
           "</Web>",
       true, "", "0.0.0.0", 65535, 1},
      {"<Web address=\"localhost\">" + user + "</Web>", false, "address", "", 0,
       0},
      {"<Web address=\"300.1.1.1\">" + user + "</Web>", false, "address", "", 0,
       0},
      {"<Web port=\"0\">" + user + "</Web>", false, "port", "", 0, 0},
      {"<Web port=\"65536\">" + user + "</Web>", false, "port", "", 0, 0},
      {"<Web port=\"80a\">" + user + "</Web>", false, "port", "", 0, 0},
      {"<Web port=\"-1\">" + user + "</Web>", false, "port", "", 0, 0},
      {"<Web maxClients=\"0\">" + user + "</Web>", false, "maxClients", "", 0,
       0},
      {"<Web maxClients=\"257\">" + user + "</Web>", false, "maxClients", "", 0,
       0},
      {"<Web>" + User("ad min", hash) + "</Web>", false, "name", "", 0, 0},
      {"<Web>" + User(std::string(33, 'a'), hash) + "</Web>", false, "name", "",
       0, 0},
      {"<Web><User hash=\"" + hash + "\"/></Web>", false, "name", "", 0, 0},
      {"<Web>" + user + user + "</Web>", false, "twice", "", 0, 0},
      {"<Web>" + User("admin", "plain-text") + "</Web>", false, "hash", "", 0,
       0},
      {"<Web>" + User("admin", hash.substr(0, hash.size() - 1)) + "</Web>",
       false, "hash", "", 0, 0},
      {"<Web>" + User("admin", "$y$j9T$") + "</Web>", false, "hash", "", 0, 0},
      {"<Web><User name=\"admin\"/></Web>", false, "hash", "", 0, 0},
      {"<Camera>" + user + "</Camera>", false, "root", "", 0, 0},
      {"<Web>" + user, false, "parse", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new folder for each row, so no file of one case can be found by the next.
    TempDir dir;
    WriteFile(dir / "web.xml", c.text);
    const WebSettings settings = WebSettings::Load(dir.path());
    EXPECT_EQ(settings.ok, c.ok) << settings.problem;
    if (!c.ok) {
      // The message has to give the full path of the file as well as the faulty part.
      EXPECT_NE(settings.problem.find(dir / "web.xml"), std::string::npos)
          << settings.problem;
      EXPECT_NE(settings.problem.find(c.problem), std::string::npos)
          << settings.problem;
      // A problem text may end up in a log, so it must not repeat the stored hash.
      EXPECT_EQ(settings.problem.find(hash), std::string::npos);
      continue;
    }
    EXPECT_EQ(settings.address, c.address);
    EXPECT_EQ(settings.port, c.port);
    EXPECT_EQ(settings.maxClients, c.maxClients);
    ASSERT_EQ(settings.users.size(), 1u);
    EXPECT_EQ(settings.users[0].hash, hash);
    // The file has its user already, so no first password may be made.
    EXPECT_TRUE(settings.firstPasswordFile.empty());
    EXPECT_EQ(ReadFile(dir / "web.xml"), c.text) << "left as it was";
  }
}

// A first start: web.xml and web-password are made, private to the user,
// and the password they hold is the one the hash verifies.
TEST(WebSettingsTest, FirstStartMakesAUserWithARandomPassword) {
  TempDir dir;
  const WebSettings settings = WebSettings::Load(dir.path());
  ASSERT_TRUE(settings.ok) << settings.problem;
  EXPECT_EQ(settings.firstPasswordFile, dir / "web-password");
  EXPECT_EQ(settings.firstUser, "admin");
  EXPECT_EQ(Mode(dir / "web.xml"), 0600u);
  EXPECT_EQ(Mode(dir / "web-password"), 0600u);
  std::string password = ReadFile(dir / "web-password");
  // 20 characters and the newline. The size is asserted first because back() and pop_back() need a
  // string that is not empty.
  ASSERT_EQ(password.size(), 21u);
  ASSERT_EQ(password.back(), '\n');
  password.pop_back();
  for (const char c : password) EXPECT_TRUE(std::isalnum(c)) << password;
  ASSERT_EQ(settings.users.size(), 1u);
  EXPECT_EQ(settings.users[0].name, "admin");
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(settings.users[0].hash.rfind("$y$", 0), 0u);
  EXPECT_TRUE(VerifyPassword(password, settings.users[0].hash));
  // The plain password stands in web-password alone; web.xml gets its hash.
  EXPECT_EQ(ReadFile(dir / "web.xml").find(password), std::string::npos);

  // The next start reads what the first one wrote and makes nothing new.
  const WebSettings again = WebSettings::Load(dir.path());
  ASSERT_TRUE(again.ok) << again.problem;
  EXPECT_TRUE(again.firstPasswordFile.empty());
  ASSERT_EQ(again.users.size(), 1u);
  // An equal hash shows that the user was read back and not made again with another password.
  EXPECT_EQ(again.users[0].hash, settings.users[0].hash);
  EXPECT_EQ(again.port, 8480);
}

// A file without a user keeps what it says and gains the first user.
TEST(WebSettingsTest, AFileWithoutAUserGainsOne) {
  TempDir dir;
  WriteFile(dir / "web.xml",
            "<Web port=\"9000\" maxClients=\"5\"><!-- kept --></Web>");
  const WebSettings settings = WebSettings::Load(dir.path());
  ASSERT_TRUE(settings.ok) << settings.problem;
  EXPECT_EQ(settings.port, 9000);
  EXPECT_EQ(settings.firstPasswordFile, dir / "web-password");
  // Adding the user must leave the file private too, whatever mode it was written with before.
  EXPECT_EQ(Mode(dir / "web.xml"), 0600u);
  const std::string text = ReadFile(dir / "web.xml");
  // The word stands only in the XML comment, so finding it shows that comments survive the
  // rewrite.
  EXPECT_NE(text.find("kept"), std::string::npos) << text;
  EXPECT_NE(text.find("<User name=\"admin\""), std::string::npos) << text;
  const WebSettings again = WebSettings::Load(dir.path());
  ASSERT_TRUE(again.ok) << again.problem;
  EXPECT_EQ(again.port, 9000);
  EXPECT_EQ(again.maxClients, 5u);
  // One user, not two: the second load must find the first user and add none.
  EXPECT_EQ(again.users.size(), 1u);
}

TEST(WebSettingsTest, AnUnreadableFileIsAFault) {
  TempDir dir;
  // A directory under the file's name exists but cannot be read as a file, and unlike missing
  // permission bits this holds for root too.
  ASSERT_EQ(mkdir((dir / "web.xml").c_str(), 0700), 0);
  const WebSettings settings = WebSettings::Load(dir.path());
  EXPECT_FALSE(settings.ok);
  EXPECT_NE(settings.problem.find(dir / "web.xml"), std::string::npos);
  // The fault must not pass for a first start, which would write a password here.
  EXPECT_EQ(ReadFile(dir / "web-password"), "");
}

}  // namespace
}  // namespace dvr::web
