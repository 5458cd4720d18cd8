/*
 * Checks how an XML camera list becomes camera settings, a storage budget and a list of problems.
 * ParseCameraList works on text alone, while LoadCameraList starts from a path and also reports
 * whether the file was found and whether its permissions expose passwords. A fault is added to
 * `problems` instead of ending the parse, so the tests look at the cameras and the problems
 * together. The duration, byte count and URL helpers are tested directly, and the file tests work
 * in a temporary directory.
 */
#include "camera_list.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace dvr::media {
namespace {

using dvr::test::TempDir;
using dvr::test::WriteFile;

TEST(CameraListTest, ReadsEveryFieldAndItsDefaults) {
  const CameraList list = ParseCameraList(
      "<Cameras><Recordings maxBytes='2G' minFreeBytes='500M'/>"
      "<Camera number='7' name='front-door' url='rtsp://a:b@h:554/s'"
      " transport='udp' enabled='false' period='1m' maxAge='14d'/>"
      "<Camera url='rtsp://10.0.0.9/stream'/></Cameras>");
  EXPECT_TRUE(list.problems.empty());
  // Byte suffixes are powers of 1024: 2G is 2 * 2^30 = 2147483648.
  EXPECT_EQ(list.budget.maxBytes, uint64_t{2} << 30);
  EXPECT_EQ(list.budget.minFreeBytes, uint64_t{500} << 20);
  ASSERT_EQ(list.cameras.size(), 2U);
  const CameraSettings& first = list.cameras[0];
  EXPECT_EQ(first.number, 7);
  EXPECT_EQ(first.name, "front-door");
  EXPECT_EQ(first.transport, Transport::kUdp);
  EXPECT_FALSE(first.enabled);
  EXPECT_EQ(first.period.count(), 60);
  EXPECT_EQ(first.maxAge.count(), 14 * 86400);
  const CameraSettings& second = list.cameras[1];
  EXPECT_EQ(second.number, 2);  // its position
  EXPECT_EQ(second.name, "camera2");
  EXPECT_EQ(second.transport, Transport::kTcp);
  EXPECT_TRUE(second.enabled);
  // Without the attribute a period is 300 seconds.
  EXPECT_EQ(second.period.count(), 300);
  EXPECT_EQ(second.maxAge.count(), 0);
}

// Each case puts one faulty camera before a good one. The fault must give exactly one problem, and
// the good camera must survive. The number 70000 must be refused, not wrapped: cut to 16 bits it
// would become 4464.
TEST(CameraListTest, LeavesOutFaultyCamerasAndKeepsTheRest) {
  const struct {
    const char* camera;
    const char* problem;
  } cases[] = {
      {"number='0' url='rtsp://h/'", "number must be 1 to 65535"},
      {"number='70000' url='rtsp://h/'", "number must be 1 to 65535"},
      {"number='-3' url='rtsp://h/'", "number must be 1 to 65535"},
      {"name='../etc' url='rtsp://h/'", "name must be"},
      {"name='a b' url='rtsp://h/'", "name must be"},
      {"url='http://h/'", "url must be"},
      {"url='rtsp://h/a b'", "url must be"},
      {"url='rtsp:///path'", "url must be"},
      {"url='rtsp://h/' transport='sctp'", "transport must be"},
      {"url='rtsp://h/' enabled='maybe'", "enabled must be"},
      {"url='rtsp://h/' period='1s'", "period must be"},
      {"url='rtsp://h/' period='2w'", "period must be"},
      {"url='rtsp://h/' maxAge='old'", "maxAge must be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.camera);
    const CameraList list =
        ParseCameraList(std::string("<Cameras><Camera ") + c.camera +
                        "/><Camera number='9' url='rtsp://good/'/></Cameras>");
    ASSERT_EQ(list.problems.size(), 1U);
    EXPECT_NE(list.problems[0].find(c.problem), std::string::npos)
        << list.problems[0];
    ASSERT_EQ(list.cameras.size(), 1U);
    // The explicit 9 identifies the survivor, whose position in the document is 2.
    EXPECT_EQ(list.cameras[0].number, 9);
  }
}

// The first camera to use a number or name keeps it. The second entry is refused for its number
// and the third for its name. The fourth may still be called "b", because a refused camera
// reserves nothing.
TEST(CameraListTest, RefusesTakenNumbersAndNames) {
  const CameraList list = ParseCameraList(
      "<Cameras><Camera number='1' name='a' url='rtsp://h/'/>"
      "<Camera number='1' name='b' url='rtsp://h/'/>"
      "<Camera number='2' name='a' url='rtsp://h/'/>"
      "<Camera number='3' name='b' url='rtsp://h/'/></Cameras>");
  ASSERT_EQ(list.cameras.size(), 2U);
  EXPECT_EQ(list.cameras[1].name, "b");
  EXPECT_EQ(list.cameras[1].number, 3);
  EXPECT_EQ(list.problems.size(), 2U);
}

// A document cut short, a wrong root element and an empty text each give one problem and no
// camera.
TEST(CameraListTest, MalformedDocumentListsNothing) {
  for (const char* text :
       {"<Cameras><Camera url='rtsp://h/'>", "<Other/>", ""}) {
    SCOPED_TRACE(text);
    const CameraList list = ParseCameraList(text);
    EXPECT_TRUE(list.cameras.empty());
    EXPECT_EQ(list.problems.size(), 1U);
  }
}

// A bare number counts seconds, and the suffixes multiply it: 15m is 15 * 60 = 900.
TEST(CameraListTest, ParsesDurationsAndByteCounts) {
  EXPECT_EQ(ParseDuration("90")->count(), 90);
  EXPECT_EQ(ParseDuration("15m")->count(), 900);
  EXPECT_EQ(ParseDuration("2h")->count(), 7200);
  EXPECT_EQ(ParseDuration("7d")->count(), 7 * 86400);
  for (const char* bad : {"", "m", "-5", "5 m", "5mm", "99999999999d"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
  EXPECT_EQ(*ParseByteCount("5000"), 5000U);
  EXPECT_EQ(*ParseByteCount("1T"), uint64_t{1} << 40);
  // The last two are too large for 64 bits in different ways: the twenty nines already as digits,
  // 20000000000T only after multiplying by 2^40. Suffixes must be upper case, so 5g fails.
  for (const char* bad :
       {"", "G", "1.5G", "5g", "99999999999999999999", "20000000000T"}) {
    EXPECT_FALSE(ParseByteCount(bad)) << bad;
  }
}

// The password may itself contain a colon or a slash, so the search for its end cannot stop at
// either. An @ in the path of a URL without a password changes nothing.
TEST(CameraListTest, RedactsPasswordsOnly) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"rtsp://admin:s3cr:et@h:554/p", "rtsp://admin:***@h:554/p"},
      {"rtsp://admin@h/p", "rtsp://admin@h/p"},
      {"rtsp://h/p@x", "rtsp://h/p@x"},
      {"rtsp://u:pa/ss@h/p", "rtsp://u:***@h/p"},
      {"rtsp://u:p@h", "rtsp://u:***@h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactedUrl(c.url), c.shown);
  }
}

TEST(CameraListTest, TemplateIsPrivateAndListsNoCamera) {
  TempDir dir;
  const std::string path = dir.path() + "/cameras.xml";
  ASSERT_TRUE(WriteCameraListTemplate(path));
  EXPECT_FALSE(WriteCameraListTemplate(path));  // never over a file
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(status.st_mode & 0777, 0600U);
  const CameraList list = LoadCameraList(path);
  EXPECT_TRUE(list.found);
  EXPECT_TRUE(list.cameras.empty());
  // The fresh template must load without a complaint, including the one about permissions.
  EXPECT_TRUE(list.problems.empty());
}

TEST(CameraListTest, WarnsWhenOthersMayReadPasswords) {
  TempDir dir;
  const std::string path = dir.path() + "/cameras.xml";
  WriteFile(path, "<Cameras><Camera url='rtsp://u:hunter2@h/'/></Cameras>");
  // Sets the mode explicitly, since the mode of a newly created file depends on the process's
  // umask.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  const CameraList list = LoadCameraList(path);
  ASSERT_EQ(list.problems.size(), 1U);
  EXPECT_NE(list.problems[0].find("chmod 600"), std::string::npos);
  // The warning must not repeat the password it is about.
  EXPECT_EQ(list.problems[0].find("hunter2"), std::string::npos);
  // `found` is what tells a missing file from one that lists no cameras.
  EXPECT_FALSE(LoadCameraList(dir.path() + "/absent.xml").found);
}

}  // namespace
}  // namespace dvr::media
