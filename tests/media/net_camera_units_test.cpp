// The camera plugin's work on plain bytes: NAL units found and typed, key
// pictures told by their own units, parameter sets taken from extradata in
// each form and put in front of key frames, packets joined into pictures,
// decoding times rebuilt under reordering, passwords taken out of text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access_unit_joiner.h"
#include "decode_time_rebuilder.h"
#include "nal_units.h"
#include "parameter_sets.h"
#include "redacted_text.h"
#include "video_payload.h"

namespace dvr::media {
namespace {

using Bytes = std::vector<uint8_t>;

// NAL units as Annex B with four-byte start codes.
Bytes AnnexB(const std::vector<Bytes>& nals) {
  Bytes out;
  for (const Bytes& nal : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

std::vector<unsigned> Types(const Bytes& data, uint32_t codec) {
  std::vector<unsigned> types;
  for (const NalUnit& unit : ScanAnnexB(data.data(), data.size(), codec)) {
    types.push_back(unit.type);
  }
  return types;
}

// H.264 headers: nal_ref_idc 3 and the type. H.265: type << 1, layer 0,
// temporal id 1.
const Bytes kSps264 = {0x67, 0x42, 0x00, 0x1f};
const Bytes kPps264 = {0x68, 0xce, 0x3c, 0x80};
const Bytes kIdr264 = {0x65, 0x88, 0x84};
const Bytes kSlice264 = {0x41, 0x9a, 0x02};
const Bytes kAud264 = {0x09, 0xf0};
const Bytes kVps265 = {0x40, 0x01, 0x0c};
const Bytes kSps265 = {0x42, 0x01, 0x01};
const Bytes kPps265 = {0x44, 0x01, 0xc1};
const Bytes kIdr265 = {0x26, 0x01, 0xaf};    // IDR_W_RADL, 19
const Bytes kCra265 = {0x2a, 0x01, 0xaf};    // CRA, 21
const Bytes kTrail265 = {0x02, 0x01, 0xd0};  // TRAIL_R, 1

TEST(NalUnitsTest, ScansStartCodesOfBothLengthsAndDropsTrailingZeros) {
  Bytes data = {0xff, 0,    0,    1, 0x67, 0x42, 0,    0,    0, 0,
                1,    0x68, 0xce, 0, 0,    1,    0x65, 0x88, 0};
  const auto units = ScanAnnexB(data.data(), data.size(), VIDEO_CODEC_H264);
  ASSERT_EQ(units.size(), 3U);
  EXPECT_EQ(units[0].offset, 4U);
  EXPECT_EQ(units[0].size, 2U);  // the zeros of the next start code left out
  EXPECT_EQ(units[1].type, 8U);
  EXPECT_EQ(units[2].size, 2U);
  EXPECT_TRUE(ScanAnnexB(nullptr, 0, VIDEO_CODEC_H264).empty());
  const Bytes noStart = {0x65, 0x88, 0, 0};
  EXPECT_TRUE(
      ScanAnnexB(noStart.data(), noStart.size(), VIDEO_CODEC_H264).empty());
}

TEST(NalUnitsTest, TellsKeyPicturesByTheirOwnUnits) {
  const struct {
    uint32_t codec;
    Bytes unit;
    bool key;
  } cases[] = {
      {VIDEO_CODEC_H264, AnnexB({kSps264, kPps264, kIdr264}), true},
      {VIDEO_CODEC_H264, AnnexB({kAud264, kIdr264, kIdr264}), true},
      {VIDEO_CODEC_H264, AnnexB({kSps264, kPps264, kSlice264}), false},
      {VIDEO_CODEC_H265, AnnexB({kVps265, kSps265, kPps265, kIdr265}), true},
      {VIDEO_CODEC_H265, AnnexB({kCra265}), true},
      {VIDEO_CODEC_H265, AnnexB({kTrail265}), false},
      // An H.264 IDR byte read as H.265 is type 50: not a key picture.
      {VIDEO_CODEC_H265, AnnexB({kIdr264}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.unit));
    const auto units = ScanAnnexB(c.unit.data(), c.unit.size(), c.codec);
    EXPECT_EQ(HasKeyNal(units, c.codec), c.key);
  }
}

TEST(NalUnitsTest, ReadsParameterSetsFromEveryExtradataForm) {
  const Bytes avcC = {1,    0x42, 0, 0x1f, 0xff, 0xe1, 0,    4,    0x67, 0x42,
                      0x00, 0x1f, 1, 0,    4,    0x68, 0xce, 0x3c, 0x80};
  Bytes hvcC(22, 0);
  hvcC[0] = 1;
  hvcC.insert(hvcC.end(), {3,    0x20, 0, 1, 0, 3,    0x40, 0x01, 0x0c,  //
                           0x21, 0,    1, 0, 3, 0x42, 0x01, 0x01,        //
                           0x22, 0,    1, 0, 3, 0x44, 0x01, 0xc1});
  const struct {
    uint32_t codec;
    Bytes extradata;
    Bytes sets;
  } cases[] = {
      {VIDEO_CODEC_H264, avcC, AnnexB({kSps264, kPps264})},
      {VIDEO_CODEC_H264, AnnexB({kSps264, kIdr264, kPps264}),
       AnnexB({kSps264, kPps264})},
      {VIDEO_CODEC_H265, hvcC, AnnexB({kVps265, kSps265, kPps265})},
      {VIDEO_CODEC_H265, AnnexB({kVps265, kSps265, kPps265}),
       AnnexB({kVps265, kSps265, kPps265})},
      // Cut short: what was whole before the cut.
      {VIDEO_CODEC_H264, Bytes(avcC.begin(), avcC.end() - 2),
       AnnexB({kSps264})},
      {VIDEO_CODEC_H264, {1, 2, 3}, {}},
      {VIDEO_CODEC_H264, {7, 0x42, 0, 0x1f, 0xff, 0xe1}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.extradata));
    EXPECT_EQ(
        ParameterSetsAsAnnexB(c.extradata.data(), c.extradata.size(), c.codec),
        c.sets);
  }
}

TEST(ParameterSetsTest, PutsTheMissingSetsInFrontAfterTheDelimiter) {
  ParameterSets sets(VIDEO_CODEC_H264);
  sets.LearnAnnexB(AnnexB({kSps264, kPps264}));
  const struct {
    Bytes unit;
    std::optional<Bytes> completed;
  } cases[] = {
      {AnnexB({kIdr264}), AnnexB({kSps264, kPps264, kIdr264})},
      {AnnexB({kAud264, kIdr264}),
       AnnexB({kAud264, kSps264, kPps264, kIdr264})},
      {AnnexB({kPps264, kIdr264}), AnnexB({kSps264, kPps264, kIdr264})},
      {AnnexB({kSps264, kPps264, kIdr264}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.unit));
    const auto units =
        ScanAnnexB(c.unit.data(), c.unit.size(), VIDEO_CODEC_H264);
    Bytes out = {0xee};
    EXPECT_EQ(sets.CompleteKeyFrame(c.unit, units, out),
              c.completed.has_value());
    if (c.completed) {
      EXPECT_EQ(Types(out, VIDEO_CODEC_H264),
                Types(*c.completed, VIDEO_CODEC_H264));
      EXPECT_EQ(out.size(), c.completed->size());
    }
  }
}

TEST(ParameterSetsTest, InBandSetsReplaceTheAnnouncedOnes) {
  ParameterSets sets(VIDEO_CODEC_H265);
  EXPECT_TRUE(sets.empty());
  sets.LearnAnnexB(AnnexB({kVps265, kSps265, kPps265}));
  const Bytes newSps = {0x42, 0x01, 0x02, 0x03};
  const Bytes inBand = AnnexB({newSps, kIdr265});
  sets.Learn(inBand.data(),
             ScanAnnexB(inBand.data(), inBand.size(), VIDEO_CODEC_H265));
  const Bytes next = AnnexB({kIdr265});
  Bytes out;
  ASSERT_TRUE(sets.CompleteKeyFrame(
      next, ScanAnnexB(next.data(), next.size(), VIDEO_CODEC_H265), out));
  EXPECT_EQ(out, AnnexB({kVps265, newSps, kPps265, kIdr265}));
}

TEST(AccessUnitJoinerTest, JoinsPacketsOfOneTimeAndCompletesOnTheNext) {
  AccessUnitJoiner joiner(64);
  const Bytes a = {0, 0, 1, 0x65}, b = {0, 0, 1, 0x65, 0x01}, c = {9};
  EXPECT_FALSE(joiner.Add(3000, a.data(), a.size(), 11));
  EXPECT_FALSE(joiner.Add(3000, b.data(), b.size(), 12));
  ASSERT_TRUE(joiner.Add(6000, c.data(), c.size(), 13));
  const auto first = joiner.Completed();
  EXPECT_EQ(first.pts, 3000);
  EXPECT_EQ(first.stamp, 11);
  EXPECT_FALSE(first.oversized);
  EXPECT_EQ(*first.data, (Bytes{0, 0, 1, 0x65, 0, 0, 1, 0x65, 0x01}));
  ASSERT_TRUE(joiner.Flush());
  EXPECT_EQ(*joiner.Completed().data, c);
  EXPECT_EQ(joiner.Completed().pts, 6000);
  EXPECT_FALSE(joiner.Flush());
}

TEST(AccessUnitJoinerTest, AUnitOverTheLimitCompletesEmptyAndMarked) {
  AccessUnitJoiner joiner(8);
  const Bytes five(5, 1);
  joiner.Add(0, five.data(), five.size(), 0);
  joiner.Add(0, five.data(), five.size(), 0);  // 10 bytes: over
  joiner.Add(0, five.data(), five.size(), 0);
  ASSERT_TRUE(joiner.Add(1, five.data(), five.size(), 0));
  EXPECT_TRUE(joiner.Completed().oversized);
  EXPECT_TRUE(joiner.Completed().data->empty());
  // The next unit is whole again; exactly the limit fits.
  joiner.Add(1, Bytes(3, 2).data(), 3, 0);
  ASSERT_TRUE(joiner.Flush());
  EXPECT_FALSE(joiner.Completed().oversized);
  EXPECT_EQ(joiner.Completed().data->size(), 8U);
}

// Decoding times must never pass presentation times and must rise.
void ExpectSound(const std::vector<int64_t>& pts,
                 const std::vector<std::optional<int64_t>>& dts) {
  std::optional<int64_t> last;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    if (!dts[i]) continue;
    EXPECT_LE(*dts[i], pts[i]) << "picture " << i;
    if (last) {
      EXPECT_GT(*dts[i], *last) << "picture " << i;
    }
    last = dts[i];
  }
}

TEST(DecodeTimeRebuilderTest, WithoutReorderDecodingIsPresentation) {
  DecodeTimeRebuilder rebuilder;
  for (int64_t i = 0; i < 10; ++i) {
    EXPECT_EQ(rebuilder.Next(i * 3600, 3600), i * 3600);
  }
  EXPECT_EQ(rebuilder.depth(), 0U);
}

TEST(DecodeTimeRebuilderTest, LearnsTheDepthThenGivesSoundTimes) {
  // I, then P B B groups in decoding order, 3600 ticks a picture: each P
  // is presented after the two B that follow it.
  std::vector<int64_t> pts = {0};
  for (int64_t p = 3; p <= 18; p += 3) {
    pts.insert(pts.end(), {p * 3600, (p - 2) * 3600, (p - 1) * 3600});
  }
  DecodeTimeRebuilder rebuilder;
  std::vector<std::optional<int64_t>> dts;
  dts.reserve(pts.size());
  for (const int64_t t : pts) dts.push_back(rebuilder.Next(t, 3600));
  EXPECT_EQ(rebuilder.depth(), 1U);
  // The picture that showed the reorder gets no time; later ones do.
  EXPECT_FALSE(dts[2].has_value());
  ExpectSound(pts, dts);
  EXPECT_TRUE(dts.back().has_value());

  // A new session starts with the depth learnt: every picture has a time.
  rebuilder.Restart();
  std::vector<std::optional<int64_t>> again;
  again.reserve(pts.size());
  for (const int64_t t : pts) again.push_back(rebuilder.Next(t + 3600, 3600));
  for (std::size_t i = 0; i < again.size(); ++i) {
    EXPECT_TRUE(again[i].has_value()) << "picture " << i;
  }
  std::vector<int64_t> shifted;
  shifted.reserve(pts.size());
  for (const int64_t t : pts) shifted.push_back(t + 3600);
  ExpectSound(shifted, again);
}

TEST(DecodeTimeRebuilderTest, AReorderTooDeepNeverGetsATime) {
  DecodeTimeRebuilder rebuilder;
  const int64_t many = DecodeTimeRebuilder::kDeepestReorder + 4;
  for (int64_t i = 1; i <= many; ++i) rebuilder.Next(i * 100, 100);
  // Presented before every picture so far.
  EXPECT_FALSE(rebuilder.Next(0, 100).has_value());
  EXPECT_EQ(rebuilder.depth(), DecodeTimeRebuilder::kDeepestReorder);
}

TEST(RedactedTextTest, TakesOutEveryPassword) {
  const struct {
    std::string text, redacted;
  } cases[] = {
      {"Could not open rtsp://admin:s3cret@10.0.0.5:554/h264",
       "Could not open rtsp://admin:***@10.0.0.5:554/h264"},
      {"a rtsp://u:p@w/d@h/x b rtsp://v:q@h2 c",
       "a rtsp://u:***@h/x b rtsp://v:***@h2 c"},
      {"rtsp://user@host/x and rtsp://host/y",
       "rtsp://user@host/x and "
       "rtsp://host/y"},
      {"no url here", "no url here"},
      {"rtsp://", "rtsp://"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactedText(c.text), c.redacted);
  }
}

}  // namespace
}  // namespace dvr::media
