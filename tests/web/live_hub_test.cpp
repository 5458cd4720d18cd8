// The live view's hub without a core: frames of a real H.264 stream go in
// as the core would hand them over, and what a client takes is read back
// by ffprobe and ffmpeg as the browser's player would read it.
#include "live_hub.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/media_probe.h"
#include "support/temp_dir.h"
#include "video_payload.h"

namespace dvr::web {
namespace {

using dvr::test::ProbeFile;
using dvr::test::RunToEnd;

constexpr uint32_t kCamera = 0x00120001u;  // camera number 1
constexpr int kFrameCount = 100;
constexpr int kKeyInterval = 25;
constexpr int64_t kFirstCapture = 1'766'335'200'000'000;
constexpr int64_t kFrameTicks = VIDEO_TIME_BASE / 25;
constexpr auto kDeadline = std::chrono::seconds(30);

struct Frame {
  std::vector<uint8_t> bytes;
  bool key = false;
};

// The test stream, one access unit per frame, made once for the suite.
std::vector<Frame>& Frames() {
  static std::vector<Frame> frames;
  return frames;
}

bool HasNalType(const std::vector<uint8_t>& unit, int type) {
  for (std::size_t i = 0; i + 3 < unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 &&
        (unit[i + 3] & 0x1F) == type) {
      return true;
    }
  }
  return false;
}

// Splits an Annex B stream before each access unit delimiter.
std::vector<Frame> SplitAtDelimiters(const std::string& stream) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 4 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 &&
        (stream[i + 3] & 0x1F) == 9) {
      starts.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
    }
  }
  std::vector<Frame> frames;
  for (std::size_t n = 0; n < starts.size(); ++n) {
    const std::size_t end =
        n + 1 < starts.size() ? starts[n + 1] : stream.size();
    Frame frame;
    frame.bytes.assign(stream.begin() + static_cast<std::ptrdiff_t>(starts[n]),
                       stream.begin() + static_cast<std::ptrdiff_t>(end));
    frame.key = HasNalType(frame.bytes, 5);
    frames.push_back(std::move(frame));
  }
  return frames;
}

// Every block handed to the hub, and how often the hub gave each back.
// The first release can be held until the test opens the gate, so that
// frames pile up behind it in the hub's queue.
class BlockLedger {
 public:
  void* NewBlock(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    blocks.push_back(std::make_unique<std::vector<uint8_t>>(bytes));
    return blocks.back()->data();
  }
  void Kept(void* block) {
    std::lock_guard<std::mutex> lock(mutex);
    kept.push_back(block);
  }
  void Release(void* block) {
    std::unique_lock<std::mutex> lock(mutex);
    ++releases[block];
    ++released;
    changed.notify_all();
    if (holdFirst) {
      holdFirst = false;
      changed.wait(lock, [this] { return gateOpen; });
    }
  }
  void HoldFirstRelease() {
    std::lock_guard<std::mutex> lock(mutex);
    holdFirst = true;
  }
  void OpenGate() {
    std::lock_guard<std::mutex> lock(mutex);
    gateOpen = true;
    changed.notify_all();
  }
  // Waits until `count` releases happened; false at the deadline.
  bool WaitReleased(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kDeadline, [&] { return released >= count; });
  }
  bool WaitAllReleased() { return WaitReleased(keptCount()); }
  std::size_t keptCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return kept.size();
  }
  // Each kept block released exactly once, and nothing else released.
  void ExpectEachKeptReleasedOnce() {
    std::lock_guard<std::mutex> lock(mutex);
    for (void* block : kept) EXPECT_EQ(releases[block], 1);
    EXPECT_EQ(released, kept.size());
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> blocks;
  std::vector<void*> kept;
  std::map<void*, int> releases;
  std::size_t released = 0;
  bool holdFirst = false;
  bool gateOpen = false;
};

// What a client took, read as a stream of top-level MP4 boxes.
struct Box {
  std::string type;
  std::string body;
};

std::vector<Box> Boxes(const std::string& bytes) {
  std::vector<Box> boxes;
  std::size_t at = 0;
  while (at + 8 <= bytes.size()) {
    uint64_t size = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      size = size << 8 | uint8_t(bytes[at + i]);
    }
    std::size_t header = 8;
    if (size == 1 && at + 16 <= bytes.size()) {
      size = 0;
      for (std::size_t i = 8; i < 16; ++i) {
        size = size << 8 | uint8_t(bytes[at + i]);
      }
      header = 16;
    }
    if (size < header || size > bytes.size() - at) break;
    const auto length = static_cast<std::size_t>(size);
    boxes.push_back(
        {bytes.substr(at + 4, 4), bytes.substr(at + header, length - header)});
    at += length;
  }
  return boxes;
}

// The prft box's wall clock, microseconds since 1970.
int64_t PrftMicros(const std::string& body) {
  if (body.size() < 16) return -1;
  uint64_t ntp = 0;
  for (std::size_t i = 8; i < 16; ++i) ntp = ntp << 8 | uint8_t(body[i]);
  constexpr int64_t kNtpToUnix = 2'208'988'800;
  const auto seconds = static_cast<int64_t>(ntp >> 32) - kNtpToUnix;
  // Rounded: the fraction of a second is binary, not decimal.
  const auto fraction = static_cast<int64_t>(
      ((ntp & 0xFFFFFFFFu) * 1'000'000u + (1u << 31)) >> 32);
  return seconds * 1'000'000 + fraction;
}

// Everything one client takes, and whether its stream has ended.
struct Viewer {
  std::shared_ptr<LiveClient> client;
  std::vector<Chunk> chunks;
  bool open = true;

  void TakeAll() {
    if (open) open = client->Take(chunks);
  }
  std::string Bytes() const {
    std::string all;
    for (const Chunk& chunk : chunks) all += *chunk;
    return all;
  }
};

class LiveHubTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Frames().empty()) return;
    test::TempDir dir;
    const std::string stream = dir / "stream.h264";
    const test::ToolRun run = RunToEnd(
        {DVR_FFMPEG,     "-nostdin",
         "-v",           "error",
         "-f",           "lavfi",
         "-i",           "testsrc2=size=320x240:rate=25",
         "-frames:v",    std::to_string(kFrameCount),
         "-c:v",         "libx264",
         "-preset",      "ultrafast",
         "-x264-params", "keyint=25:min-keyint=25:scenecut=0:bframes=0:aud=1",
         "-bsf:v",       "h264_mp4toannexb",
         "-f",           "h264",
         stream});
    ASSERT_TRUE(run.ended && run.status == 0) << run.err;
    Frames() = SplitAtDelimiters(test::ReadFile(stream));
  }

  void SetUp() override {
    ASSERT_EQ(Frames().size(), std::size_t{kFrameCount});
    for (int i = 0; i < kFrameCount; ++i) {
      ASSERT_EQ(Frames()[std::size_t(i)].key, i % kKeyInterval == 0) << i;
    }
  }

  LiveHub::Release Releaser() {
    return [this](void* block) { ledger.Release(block); };
  }

  // Hands frame `index` to the hub as the core's Write would; true when
  // the hub kept it.
  bool Feed(LiveHub& hub, int index, uint32_t session = 1,
            uint32_t codec = VIDEO_CODEC_H264, int64_t firstDts = 0) {
    const Frame& frame = Frames()[std::size_t(index)];
    VideoFrameInfo info{};
    info.captureTime = kFirstCapture + int64_t{index} * 40'000;
    info.pts = info.dts = firstDts + index * kFrameTicks;
    info.codec = codec;
    info.session = session;
    info.duration = kFrameTicks;
    info.width = 320;
    info.height = 240;
    return FeedAs(hub, frame.bytes, info, frame.key);
  }

  bool FeedAs(LiveHub& hub, const std::vector<uint8_t>& bytes,
              const VideoFrameInfo& info, bool key) {
    _EventPayload payload{};
    VideoPayloadSet(&payload, &info);
    payload.fields.keyFrame = key ? 1 : 0;
    void* block = ledger.NewBlock(bytes);
    const bool kept = hub.OnFrame(kCamera, payload, block,
                                  static_cast<uint32_t>(bytes.size()));
    if (kept) ledger.Kept(block);
    return kept;
  }

  void FeedRange(LiveHub& hub, int from, int to, uint32_t session = 1) {
    for (int i = from; i < to; ++i) EXPECT_TRUE(Feed(hub, i, session)) << i;
  }

  Viewer Join(LiveHub& hub) {
    unsigned status = 0;
    std::string problem;
    Viewer viewer;
    viewer.client = hub.Join(1, status, problem);
    EXPECT_EQ(status, 200u) << problem;
    EXPECT_NE(viewer.client, nullptr);
    return viewer;
  }

  // The viewer's stream as a player reads it: an init segment, then one
  // fragment per frame, each with the capture time of its frame, starting
  // at frame `first`; ffprobe counts every frame, the first a key frame.
  void ExpectStream(const Viewer& viewer, int first, int frames,
                    const std::string& name) {
    SCOPED_TRACE(name);
    ASSERT_EQ(viewer.chunks.size(), std::size_t(frames) + 1);
    std::vector<std::string> initTypes;
    for (const Box& box : Boxes(*viewer.chunks[0]))
      initTypes.push_back(box.type);
    EXPECT_EQ(initTypes, (std::vector<std::string>{"ftyp", "moov"}));
    for (int n = 0; n < frames; ++n) {
      const std::vector<Box> boxes = Boxes(*viewer.chunks[std::size_t(n) + 1]);
      ASSERT_EQ(boxes.size(), 3u) << n;
      EXPECT_EQ(boxes[0].type, "prft") << n;
      EXPECT_EQ(boxes[1].type, "moof") << n;
      EXPECT_EQ(boxes[2].type, "mdat") << n;
      // The muxer keeps whole milliseconds of the capture time.
      const int64_t captured = kFirstCapture + int64_t{first + n} * 40'000;
      EXPECT_EQ(PrftMicros(boxes[0].body) / 1000, captured / 1000) << n;
    }
    const std::string path = dir / (name + ".mp4");
    test::WriteFile(path, viewer.Bytes());
    const test::Probe probe = ProbeFile(path);
    EXPECT_EQ(probe.codec, "h264");
    EXPECT_EQ(probe.width, 320);
    EXPECT_EQ(probe.frames, frames);
    EXPECT_EQ(probe.keyFrames, (frames + kKeyInterval - 1) / kKeyInterval);
    EXPECT_TRUE(probe.dtsIncreasing);
    const test::ToolRun firstPacket = RunToEnd(
        {DVR_FFPROBE, "-v", "error", "-select_streams", "v", "-read_intervals",
         "%+#1", "-show_entries", "packet=flags", "-of", "csv=p=0", path});
    EXPECT_EQ(firstPacket.out.substr(0, 1), "K");
    EXPECT_EQ(test::PlayProblems(path), "");
  }

  test::TempDir dir;
  BlockLedger ledger;
};

TEST_F(LiveHubTest, ClientGetsTheInitSegmentThenAFragmentPerFrame) {
  LiveHub hub(Releaser(), {});
  // Nobody watches: the frames stay the core's.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(Feed(hub, i)) << i;
  Viewer viewer = Join(hub);
  FeedRange(hub, 10, kFrameCount);
  ASSERT_TRUE(ledger.WaitAllReleased());
  viewer.TakeAll();
  EXPECT_TRUE(viewer.open);
  // Frames before the next key frame do not start a stream.
  ExpectStream(viewer, 25, kFrameCount - 25, "first");
  const LiveFigures figures = hub.figures();
  EXPECT_EQ(figures.clients, 1u);
  EXPECT_EQ(figures.framesHeld, 0u);
  EXPECT_EQ(figures.framesMuxed, std::size_t(kFrameCount - 25));
  ledger.ExpectEachKeptReleasedOnce();
}

TEST_F(LiveHubTest, ClientsJoiningAtDifferentTimesBothGetPlayableStreams) {
  LiveHub hub(Releaser(), {});
  EXPECT_FALSE(Feed(hub, 0));
  Viewer early = Join(hub);
  FeedRange(hub, 1, 40);
  ASSERT_TRUE(ledger.WaitAllReleased());
  early.TakeAll();
  Viewer late = Join(hub);
  FeedRange(hub, 40, kFrameCount);
  ASSERT_TRUE(ledger.WaitAllReleased());
  early.TakeAll();
  late.TakeAll();
  ExpectStream(early, 25, kFrameCount - 25, "early");
  ExpectStream(late, 50, kFrameCount - 50, "late");
  ledger.ExpectEachKeptReleasedOnce();
}

TEST_F(LiveHubTest, SlowClientIsSkippedThenEndedWhileAnotherGetsEveryFrame) {
  std::size_t largest = 0;
  std::size_t total = 0;
  for (const Frame& frame : Frames()) {
    largest = std::max(largest, frame.bytes.size());
    total += frame.bytes.size();
  }
  LiveHub::Options options;
  // Room for a key frame's fragment and a few more, far from all of them.
  options.clientBufferBytes = std::max(3 * largest, total / 8);
  options.slowClientMicros = 0;  // ended at its second overflow
  LiveHub hub(Releaser(), options);
  EXPECT_FALSE(Feed(hub, 0));
  Viewer fast = Join(hub);
  Viewer slow = Join(hub);
  for (int i = 1; i < kFrameCount; ++i) {
    ASSERT_TRUE(Feed(hub, i)) << i;
    ASSERT_TRUE(ledger.WaitAllReleased());
    fast.TakeAll();
  }
  const LiveFigures figures = hub.figures();
  EXPECT_GE(figures.skips, 2u);
  EXPECT_EQ(figures.clientsEnded, 1u);
  EXPECT_EQ(figures.clients, 1u);
  slow.TakeAll();
  EXPECT_FALSE(slow.open);
  EXPECT_TRUE(slow.chunks.empty());
  EXPECT_TRUE(fast.open);
  ExpectStream(fast, 25, kFrameCount - 25, "fast");
  ledger.ExpectEachKeptReleasedOnce();
}

TEST_F(LiveHubTest, FramesStayTheCoresWhileTheMuxerIsBehindUntilAKeyFrame) {
  LiveHub::Options options;
  // Room for the largest frame alone: frames fed one at a time all fit.
  options.queueBytes = 0;
  for (const Frame& frame : Frames()) {
    options.queueBytes = std::max(options.queueBytes, frame.bytes.size());
  }
  int fitting = 0;  // frames from 27 on that fill the queue together
  for (std::size_t bytes = 0;
       bytes + Frames()[std::size_t{27} + std::size_t(fitting)].bytes.size() <=
       options.queueBytes;
       ++fitting) {
    bytes += Frames()[std::size_t{27} + std::size_t(fitting)].bytes.size();
  }
  ASSERT_GT(fitting, 1);
  ASSERT_LT(27 + fitting, 49);
  LiveHub hub(Releaser(), options);
  auto feedOneByOne = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      ASSERT_TRUE(Feed(hub, i)) << i;
      ASSERT_TRUE(ledger.WaitAllReleased());
    }
  };
  EXPECT_FALSE(Feed(hub, 0));
  Viewer viewer = Join(hub);
  feedOneByOne(1, 26);
  // The muxer thread is held in frame 26's release: the frames after it
  // fill the queue, and from then on nothing but a key frame is kept.
  ledger.HoldFirstRelease();
  ASSERT_TRUE(Feed(hub, 26));
  ASSERT_TRUE(ledger.WaitReleased(ledger.keptCount()));
  FeedRange(hub, 27, 27 + fitting);
  for (int i = 27 + fitting; i < 50; ++i) EXPECT_FALSE(Feed(hub, i)) << i;
  ledger.OpenGate();
  ASSERT_TRUE(ledger.WaitAllReleased());
  EXPECT_FALSE(Feed(hub, 49));
  feedOneByOne(50, kFrameCount);
  viewer.TakeAll();
  // Frames 25 to 26 + fitting, then 50 on: after the gap, a key frame.
  const int frames = 2 + fitting + (kFrameCount - 50);
  EXPECT_EQ(viewer.chunks.size(), std::size_t(frames) + 1);
  const std::string path = dir / "gap.mp4";
  test::WriteFile(path, viewer.Bytes());
  const test::Probe probe = ProbeFile(path);
  EXPECT_EQ(probe.frames, frames);
  EXPECT_TRUE(probe.dtsIncreasing);
  EXPECT_EQ(test::PlayProblems(path), "");
  ledger.ExpectEachKeptReleasedOnce();
}

TEST_F(LiveHubTest, EveryKeptBlockIsReleasedOnceWhateverEndsTheStream) {
  const struct {
    const char* what;
    bool viaClose;  // else the client leaves and the hub goes on
  } cases[] = {{"the client leaves", false}, {"the hub closes", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BlockLedger local;
    auto hub = std::make_unique<LiveHub>(
        [&local](void* block) { local.Release(block); }, LiveHub::Options{});
    // The first frame's release is held on the hub's thread, so that the
    // frames after it still wait in the queue when the stream ends.
    local.HoldFirstRelease();
    auto feed = [&](int index) {
      const Frame& frame = Frames()[std::size_t(index)];
      _EventPayload payload{};
      VideoFrameInfo info{};
      info.pts = info.dts = index * kFrameTicks;
      info.codec = VIDEO_CODEC_H264;
      info.session = 1;
      VideoPayloadSet(&payload, &info);
      payload.fields.keyFrame = frame.key ? 1 : 0;
      void* block = local.NewBlock(frame.bytes);
      const bool kept =
          hub->OnFrame(kCamera, payload, block, uint32_t(frame.bytes.size()));
      if (kept) local.Kept(block);
      return kept;
    };
    EXPECT_FALSE(feed(0));
    Viewer viewer = Join(*hub);
    for (int i = 25; i < 60; ++i) EXPECT_TRUE(feed(i)) << i;
    ASSERT_TRUE(local.WaitReleased(1));
    // The frame being given back no longer counts as held.
    EXPECT_EQ(hub->figures().framesHeld, 34u);
    std::thread ender;
    if (c.viaClose) {
      // Close gives back what waits at once, while the hub's thread still
      // holds its frame.
      ender = std::thread([&] { hub->Close(); });
      ASSERT_TRUE(local.WaitReleased(local.keptCount()));
    } else {
      viewer.client->Leave();
    }
    local.OpenGate();
    if (ender.joinable()) ender.join();
    ASSERT_TRUE(local.WaitAllReleased());
    EXPECT_EQ(hub->figures().framesHeld, 0u);
    EXPECT_EQ(hub->figures().framesMuxed, 1u);
    // What was made before the end is still taken; then the stream ends.
    viewer.TakeAll();
    viewer.TakeAll();
    EXPECT_FALSE(viewer.open);
    hub.reset();
    local.ExpectEachKeptReleasedOnce();
  }
}

TEST_F(LiveHubTest, AStreamTheMuxerRefusesEndsItsClientsWithOneLine) {
  VideoFrameInfo info{};
  info.codec = VIDEO_CODEC_H264;
  info.session = 1;
  info.pts = info.dts = 25 * kFrameTicks;
  // Frame 26, with frame 25's times, flagged a key frame or not.
  const struct {
    const char* what;
    bool keyFirst;  // key frame 25 goes first
    bool key;       // frame 26 flagged a key frame
    const char* says;
  } cases[] = {
      {"a key frame without parameter sets", false, true,
       "live view of camera 1 cannot start: the key frame carries no "
       "parameter sets"},
      {"a decoding time that does not run on", true, false,
       "live view of camera 1 stops: a decoding time that does not run on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex mutex;
    std::vector<std::string> lines;
    LiveHub::Options options;
    options.log = [&](int level, const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(std::to_string(level) + " " + line);
    };
    LiveHub hub(Releaser(), options);
    EXPECT_FALSE(Feed(hub, 0));
    Viewer viewer = Join(hub);
    if (c.keyFirst) {
      EXPECT_TRUE(FeedAs(hub, Frames()[25].bytes, info, true));
    }
    EXPECT_TRUE(FeedAs(hub, Frames()[26].bytes, info, c.key));
    ASSERT_TRUE(ledger.WaitAllReleased());
    viewer.TakeAll();
    viewer.TakeAll();
    EXPECT_FALSE(viewer.open);
    {
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_EQ(lines, (std::vector<std::string>{std::string("75 ") + c.says}));
    }
    // The next client starts the stream afresh.
    Viewer next = Join(hub);
    FeedRange(hub, 50, kFrameCount);
    ASSERT_TRUE(ledger.WaitAllReleased());
    next.TakeAll();
    ExpectStream(next, 50, kFrameCount - 50, "afresh");
  }
  ledger.ExpectEachKeptReleasedOnce();
}

TEST_F(LiveHubTest, JoinAnswersByWhatTheCameraSends) {
  const struct {
    const char* what;
    uint32_t codec;  // of the camera's frames; 0 with `seen` false: none
    bool seen;
    unsigned status;
  } cases[] = {{"no frame yet", VIDEO_CODEC_H264, false, 404},
               {"H.265", VIDEO_CODEC_H265, true, 415},
               {"no codec", VIDEO_CODEC_NONE, true, 415},
               {"H.264", VIDEO_CODEC_H264, true, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LiveHub hub(Releaser(), {});
    if (c.seen) {
      EXPECT_FALSE(Feed(hub, 0, 1, c.codec));
    }
    unsigned status = 0;
    std::string problem;
    const auto client = hub.Join(1, status, problem);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(client == nullptr, c.status != 200);
    EXPECT_EQ(problem.empty(), c.status == 200) << problem;
  }
  LiveHub hub(Releaser(), {});
  hub.Close();
  EXPECT_FALSE(Feed(hub, 0));
  ledger.ExpectEachKeptReleasedOnce();
}

TEST_F(LiveHubTest, NewSessionEndsTheStreamAndTheNextClientPlaysIt) {
  LiveHub hub(Releaser(), {});
  EXPECT_FALSE(Feed(hub, 0));
  Viewer first = Join(hub);
  std::mutex mutex;
  std::condition_variable woken;
  int wakeups = 0;
  first.client->SetWakeup([&] {
    std::lock_guard<std::mutex> lock(mutex);
    ++wakeups;
    woken.notify_all();
  });
  FeedRange(hub, 1, 50);
  ASSERT_TRUE(ledger.WaitAllReleased());
  // The camera reconnected: its times start again.
  EXPECT_TRUE(Feed(hub, 50, 2, VIDEO_CODEC_H264, -50 * kFrameTicks));
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (first.open) {
      // Counted before the take, so that a wakeup during it is not missed.
      const int seen = wakeups;
      const std::size_t before = first.chunks.size();
      lock.unlock();
      first.TakeAll();
      lock.lock();
      // A take that found chunks may have come after the end's wakeup:
      // only an empty one waits for the next.
      if (first.open && first.chunks.size() == before) {
        ASSERT_TRUE(
            woken.wait_for(lock, kDeadline, [&] { return wakeups != seen; }));
      }
    }
  }
  ExpectStream(first, 25, 25, "before");
  Viewer next = Join(hub);
  for (int i = 51; i < kFrameCount; ++i) {
    EXPECT_TRUE(Feed(hub, i, 2, VIDEO_CODEC_H264, -50 * kFrameTicks)) << i;
  }
  ASSERT_TRUE(ledger.WaitAllReleased());
  next.TakeAll();
  EXPECT_TRUE(next.open);
  ExpectStream(next, 75, 25, "after");
  ledger.ExpectEachKeptReleasedOnce();
}

}  // namespace
}  // namespace dvr::web
