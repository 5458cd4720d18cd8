/*
 * Tests how RecordingFiles lists and serves a folder of camera recordings on a real file system.
 * The suite encodes its sample videos once with ffmpeg and keeps their bytes in static strings; a
 * new fixture per test then writes them into its own temporary folder, among links, a FIFO and
 * misnamed entries. The tests call Cameras, List or Serve and check the Reply: status, headers,
 * JSON body, or the stretch of the open file it names, which Sent reads back. Paths go in still
 * percent-encoded, so decoding is tested as well.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "nlohmann/json.hpp"
#include "recording_files.h"
#include "support/media_probe.h"
#include "support/temp_dir.h"

namespace dvr::web {
namespace {

// The four names ascend in time, so a newest-first listing shows them in reverse.
constexpr const char* kFirst = "front-door_20261221T164000Z.mp4";
constexpr const char* kSecond = "front-door_20261221T164500Z.mp4";
// Ten seconds past midnight UTC, so it is listed under the next day; the _2 at the end is no part
// of the start time.
constexpr const char* kNextDay = "front-door_20261222T000010Z_2.mp4";
constexpr const char* kGarbage = "front-door_20261222T010000Z.mp4";

// One second of video made by ffmpeg as the recorder writes it: an empty
// moov at the start, then fragments.
std::string EncodedVideo(const test::TempDir& dir, const std::string& name,
                         const std::string& encoder, const std::string& tag) {
  const std::string path = dir / name;
  const test::ToolRun run = test::RunToEnd(
      {DVR_FFMPEG, "-nostdin", "-v", "error", "-f", "lavfi", "-i",
       "testsrc=size=64x48:rate=10", "-t", "1", "-c:v", encoder, "-tag:v", tag,
       "-pix_fmt", "yuv420p", "-movflags", "empty_moov+frag_keyframe", path});
  // EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
  EXPECT_TRUE(run.ended && run.status == 0) << run.err;
  return test::ReadFile(path);
}

// A recordings folder with good files, and beside them every kind of
// entry the page must never list or serve.
class RecordingFilesTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come first, since the encodings below write into this folder. The tests use the strings
    // read from it, not the files.
    tools = new test::TempDir;
    h264 = new std::string(EncodedVideo(*tools, "a.mp4", "libx264", "avc1"));
    hvc1 = new std::string(EncodedVideo(*tools, "b.mp4", "libx265", "hvc1"));
    // The moov behind a box longer than the first read.
    const std::string hev1 = EncodedVideo(*tools, "c.mp4", "libx265", "hev1");
    // A box starts with its size as a big-endian 32-bit number. The low two bytes are enough for
    // an ftyp under 65536 bytes.
    const std::size_t ftypSize =
        (std::size_t{static_cast<unsigned char>(hev1[2])} << 8) |
        static_cast<unsigned char>(hev1[3]);
    // 0x2710 is 10000, the length the box is then resized to, header included. The explicit 4 is
    // needed because the literal starts with a NUL, which would otherwise end the string at once.
    std::string freeBox = std::string("\0\0\x27\x10", 4) + "free";
    freeBox.resize(10000, 'x');
    hev1Late = new std::string(hev1.substr(0, ftypSize) + freeBox +
                               hev1.substr(ftypSize));
  }
  static void TearDownTestSuite() {
    delete hev1Late;
    delete hvc1;
    delete h264;
    delete tools;
  }

  void SetUp() override {
    Folder("recordings/front-door");
    test::WriteFile(Path("front-door/") + kFirst, *h264);
    test::WriteFile(Path("front-door/") + kSecond, *hvc1);
    test::WriteFile(Path("front-door/") + kNextDay, *hev1Late);
    test::WriteFile(Path("front-door/") + kGarbage, "not a movie");
    // Named like recordings, but no regular file of this camera.
    test::WriteFile(Path("front-door/other_20261221T164000Z.mp4"), *h264);
    test::WriteFile(Path("front-door/notes.txt"), "x");
    test::WriteFile(dir / "outside.mp4", "secret");
    // The link's own name is well formed for this camera, so the name gives no reason to refuse
    // it.
    Link(dir / "outside.mp4",
         Path("front-door/front-door_20261221T170000Z.mp4"));
    // A plain open of a FIFO for reading blocks until a writer comes, so code that did this would
    // hang the test rather than fail it.
    ASSERT_EQ(
        ::mkfifo(Path("front-door/front-door_20261221T171000Z.mp4").c_str(),
                 0600),
        0);
    Folder("recordings/front-door/front-door_20261221T172000Z.mp4");
    // A camera folder that is a link out of the recordings.
    Folder("elsewhere");
    test::WriteFile(dir / "elsewhere/escape_20261221T164000Z.mp4", *h264);
    Link(dir / "elsewhere", Path("escape"));
    // A folder with a name too long for a camera, and one with no MP4.
    Folder("recordings/" + kLongName);
    // The file name repeats the folder's, so that the length of the name is all that rules it out.
    test::WriteFile(Path(kLongName + "/" + kLongName + "_20261221T164000Z.mp4"),
                    *h264);
    Folder("recordings/empty");
    test::WriteFile(Path("empty/notes.txt"), "x");
    // Lies directly in the recordings, where cameras are folders.
    test::WriteFile(Path("00100000-20261221T054700Z.dvrrec"), "x");
  }

  std::string Path(const std::string& name) const {
    return dir / "recordings/" + name;
  }
  // Relative to the temporary folder, not to the recordings as in Path, so that it can also make
  // folders outside them. Missing parents are made too.
  void Folder(const std::string& name) const {
    boost::filesystem::create_directories(dir / name);
  }
  static void Link(const std::string& target, const std::string& link) {
    // A failure here returns from Link alone and SetUp goes on, but gtest then skips the test
    // body.
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  }
  static nlohmann::json Json(const Reply& reply) {
    EXPECT_EQ(reply.contentType, "application/json");
    // With exceptions off, a malformed body gives a discarded value, which fails the comparison
    // with the expected object instead of throwing.
    return nlohmann::json::parse(reply.body, nullptr, false);
  }
  // The bytes a reply's file stretch holds.
  static std::string Sent(const Reply& reply) {
    std::string bytes(static_cast<std::size_t>(reply.length), '\0');
    EXPECT_TRUE(reply.file.valid());
    // Reads at the reply's own offset, whatever the file position is. A short count fails the
    // check, so a length that runs past the end of the file is noticed.
    EXPECT_EQ(::pread(reply.file.get(), bytes.data(), bytes.size(),
                      static_cast<off_t>(reply.offset)),
              static_cast<ssize_t>(bytes.size()));
    return bytes;
  }
  static std::optional<std::string> Header(const Reply& reply,
                                           const std::string& name) {
    // Names are compared exactly, case included; nullopt tells a header that is absent from one
    // that is empty.
    for (const auto& [key, value] : reply.headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }

  static inline test::TempDir* tools = nullptr;
  static inline std::string* h264 = nullptr;
  static inline std::string* hvc1 = nullptr;
  static inline std::string* hev1Late = nullptr;
  const std::string kLongName = std::string(65, 'c');
  test::TempDir dir;
  // Must stay below dir, which its initializer uses. It gets the path before SetUp has created the
  // folder.
  RecordingFiles files{dir / "recordings"};
};

TEST_F(RecordingFilesTest, ListsTheCamerasThatHoldRecordings) {
  // The four files are the three videos and the 11 bytes of garbage: a file counts by its name and
  // kind, not by whether it plays. The link, the FIFO, the subfolder and the misnamed files add
  // nothing to either figure.
  const nlohmann::json expected = {
      {"cameras",
       {{{"name", "front-door"},
         {"files", 4},
         {"bytes", h264->size() + hvc1->size() + hev1Late->size() +
                       std::string("not a movie").size()}}}}};
  const Reply reply = files.Cameras();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(Json(reply), expected);

  // A folder that does not exist gives an empty list, not an error body.
  const RecordingFiles missing(dir / "nothing");
  EXPECT_EQ(Json(missing.Cameras()),
            nlohmann::json::parse(R"({"cameras":[]})"));
}

TEST_F(RecordingFilesTest, ListsACamerasFilesByDayNewestFirst) {
  const auto entry = [](const std::string& name, const std::string& start,
                        std::size_t bytes, const std::string& codec) {
    return nlohmann::json{{"name", name},
                          {"start", start},
                          {"bytes", bytes},
                          {"codec", codec},
                          {"url", "/recordings/front-door/" + name}};
  };
  // JSON arrays compare in order, so this checks the sorting of the days and of the files within
  // each. Both H.265 sample tags, hvc1 and hev1, are expected as "h265", and a file without a
  // readable codec keeps its entry with an empty one.
  const nlohmann::json expected = {
      {"camera", "front-door"},
      {"days",
       {{{"day", "2026-12-22"},
         {"files",
          {entry(kGarbage, "2026-12-22T01:00:00Z", 11, ""),
           entry(kNextDay, "2026-12-22T00:00:10Z", hev1Late->size(), "h265")}}},
        {{"day", "2026-12-21"},
         {"files",
          {entry(kSecond, "2026-12-21T16:45:00Z", hvc1->size(), "h265"),
           entry(kFirst, "2026-12-21T16:40:00Z", h264->size(), "h264")}}}}}};
  // %2D decodes to the hyphen, and the reply carries the decoded name.
  const Reply reply = files.List("front%2Ddoor");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(Json(reply), expected);
}

TEST_F(RecordingFilesTest, ListsNoFolderOutsideTheRecordings) {
  const struct {
    std::string camera;
    unsigned status;
  } cases[] = {
      {"..", 404},
      {"%2e%2e", 404},
      {".", 404},
      {"", 404},
      {"escape", 404},
      {"front-door%2f", 404},
      {"front-door%00", 404},
      {kLongName, 404},
      {"unknown", 404},
      {"%", 400},
      {"%zz", 400},
      {"front-door%2", 400},
  };
  // Broken escapes such as "%zz" or a cut "%2" are expected as 400. Those that decode well but
  // name no camera, such as "%2e%2e" for "..", give 404.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.camera);
    const Reply reply = files.List(c.camera);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_FALSE(Json(reply).value("error", "").empty());
  }
}

TEST_F(RecordingFilesTest, ServesNothingOutsideTheRecordings) {
  const std::string first = std::string("front-door/") + kFirst;
  const struct {
    std::string path;
    unsigned status;
  } cases[] = {
      {first, 200},
      {"front%2ddoor/front-door_20261221T164000Z%2emp4", 200},
      {"../recordings/" + first, 404},
      {"front-door/../" + first, 404},
      {"%2e%2e/" + first, 404},
      {"front-door/%2e%2e%2f" + first, 404},
      {"front-door%2f" + std::string(kFirst), 404},
      {first + "%00", 404},
      {first + "%00.mp4", 404},
      {"front-door/%", 400},
      {"front-door/%zz", 400},
      {"front-door/" + std::string(kFirst) + "%4", 400},
      {"%zz/" + std::string(kFirst), 400},
      {"escape/escape_20261221T164000Z.mp4", 404},
      {"front-door/front-door_20261221T170000Z.mp4", 404},
      {"front-door/front-door_20261221T171000Z.mp4", 404},
      {"front-door/front-door_20261221T172000Z.mp4", 404},
      {kLongName + "/" + kLongName + "_20261221T164000Z.mp4", 404},
      {"front-door/other_20261221T164000Z.mp4", 404},
      {"front-door/front-door_20261221T164000Z_1.mp4", 404},
      {"front-door/front-door_20261221T164100Z.mp4", 404},
      {"front-door/notes.txt", 404},
      {"front-door", 404},
      {"front-door/", 404},
      {"", 404},
  };
  // An encoded slash must not act as a separator: "front-door%2f" before a valid file name is 404,
  // though the same path with a plain slash is served.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Reply reply = files.Serve(c.path, "", false, false);
    EXPECT_EQ(reply.status, c.status);
    // Both paths that succeed name kFirst, so one expected content does for them.
    if (c.status == 200) {
      EXPECT_EQ(Sent(reply), *h264);
    } else {
      EXPECT_FALSE(reply.file.valid());
    }
  }
}

TEST_F(RecordingFilesTest, ServesTheBytesOfEachRange) {
  const std::string path = std::string("front-door/") + kFirst;
  const std::size_t size = h264->size();
  const std::string total = "/" + std::to_string(size);
  const struct {
    std::string range;
    unsigned status;
    // Where the bytes start and how many there are, not first and last: "bytes=0-99" includes both
    // ends and so gives 0 and 100.
    std::size_t first, length;
    std::optional<std::string> contentRange;
  } cases[] = {
      {"", 200, 0, size, std::nullopt},
      {"items=0-1", 200, 0, size, std::nullopt},
      {"bytes=0-99", 206, 0, 100, "bytes 0-99" + total},
      {"bytes=100-", 206, 100, size - 100,
       "bytes 100-" + std::to_string(size - 1) + total},
      {"bytes=-10", 206, size - 10, 10,
       "bytes " + std::to_string(size - 10) + "-" + std::to_string(size - 1) +
           total},
      {"bytes=" + std::to_string(size) + "-", 416, 0, 0,
       "bytes */" + std::to_string(size)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const Reply reply = files.Serve(path, c.range, false, false);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(Header(reply, "Content-Range"), c.contentRange);
    EXPECT_EQ(Header(reply, "Accept-Ranges"), "bytes");
    EXPECT_EQ(Header(reply, "Cache-Control"), "private, max-age=0");
    EXPECT_EQ(Header(reply, "Content-Disposition"), std::nullopt);
    // There is no stretch to read back here, and Sent needs a valid file.
    if (c.status == 416) {
      EXPECT_FALSE(reply.file.valid());
      continue;
    }
    EXPECT_EQ(reply.contentType, "video/mp4");
    EXPECT_EQ(Sent(reply), h264->substr(c.first, c.length));
  }
}

TEST_F(RecordingFilesTest, HeadAndDownloadChangeOnlyTheHeaders) {
  const std::string path = std::string("front-door/") + kSecond;
  // Ten bytes are announced in Content-Length while the reply itself holds none: length is 0 and
  // no file is open.
  const Reply head = files.Serve(path, "bytes=10-19", true, true);
  EXPECT_EQ(head.status, 206u);
  EXPECT_FALSE(head.file.valid());
  EXPECT_EQ(head.length, 0u);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(Header(head, "Content-Length"), "10");
  EXPECT_EQ(Header(head, "Content-Disposition"),
            std::string("attachment; filename=\"") + kSecond + "\"");

  // The third argument is now false and the attachment header is gone, while the fourth is still
  // true; so the third asks for the download name.
  const Reply whole = files.Serve(path, "", false, true);
  EXPECT_EQ(Header(whole, "Content-Length"), std::to_string(hvc1->size()));
  EXPECT_EQ(Header(whole, "Content-Disposition"), std::nullopt);
}

TEST_F(RecordingFilesTest, ServesAFileBeingWrittenAtItsSizeNow) {
  const std::string path = std::string("front-door/") + kGarbage;
  EXPECT_EQ(Sent(files.Serve(path, "", false, false)), "not a movie");
  // Now 23 bytes instead of 11. The last ten start at 23 - 10 = 13 and end at 22, so a size
  // remembered from the first call would give another range.
  test::WriteFile(Path(path), "not a movie, longer now");
  const Reply grown = files.Serve(path, "bytes=-10", false, false);
  EXPECT_EQ(Header(grown, "Content-Range"), "bytes 13-22/23");
  EXPECT_EQ(Sent(grown), "longer now");
}

}  // namespace
}  // namespace dvr::web
