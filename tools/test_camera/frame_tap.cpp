/*
 * Installs a pad probe that sees buffers and flush events before the payloader does. A key frame
 * may be dropped or get a filler unit, a missing presentation time is filled in, and then the
 * frame is counted. Until the `playing` flag is set, frames go into the tap's own held counters;
 * the first frame after that adds them to the shared totals if they are sent at the PLAY.
 */
#include "frame_tap.h"

#include <cstdio>
#include <cstring>

namespace dvr::media {

void FrameTap::Attach(GstElement* payloader, const Settings& settings,
                      FrameCounts* counts) {
  GstPad* pad = gst_element_get_static_pad(payloader, "sink");
  auto* tap = new FrameTap(settings, counts);
  gst_pad_add_probe(
      pad,
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                   GST_PAD_PROBE_TYPE_EVENT_FLUSH),
      &FrameTap::OnData, tap,
      [](gpointer self) { delete static_cast<FrameTap*>(self); });
  gst_object_unref(pad);
}

GstPadProbeReturn FrameTap::OnData(GstPad* pad, GstPadProbeInfo* info,
                                   gpointer self) {
  auto* tap = static_cast<FrameTap*>(self);
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    return tap->OnBuffer(pad, info);
  }
  // The seek at the PLAY sends the prerolled frames again.
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  // Once `played` is set the held frames have been settled, so later flushes leave the counters
  // alone.
  if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP && !tap->played) {
    tap->heldFrames = 0;
    tap->heldKeyFrames = 0;
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn FrameTap::OnBuffer(GstPad* pad, GstPadProbeInfo* info) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  const bool key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  // The drop comes before any counting, so neither the held counters nor the totals include these
  // frames.
  if (key && settings.noKeyFrames) return GST_PAD_PROBE_DROP;
  if (key && settings.padKeyFrames > 0) buffer = AddFiller(pad, buffer);
  // An Annex B file has decoding times only: without B-frames (the only
  // kind served right) they are the presentation times too.
  if (!GST_BUFFER_PTS_IS_VALID(buffer) && GST_BUFFER_DTS_IS_VALID(buffer)) {
    buffer = gst_buffer_make_writable(buffer);
    GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer);
  }
  // gst_buffer_make_writable may give up the old buffer and return a copy, so the probe must hand
  // on the current pointer or the payloader would get a stale one.
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  if (!settings.playing->load()) {
    heldFrames += 1;
    heldKeyFrames += key ? 1 : 0;
    return GST_PAD_PROBE_OK;
  }
  if (!played && settings.sendsPrerolled) Count(heldFrames, heldKeyFrames);
  played = true;
  Count(1, key ? 1 : 0);
  return GST_PAD_PROBE_OK;
}

void FrameTap::Count(uint64_t frames, uint64_t keyFrames) {
  counts->frames.fetch_add(frames);
  counts->keyFrames.fetch_add(keyFrames);
}

int FrameTap::LengthSize(GstPad* pad) {
  if (lengthSize != 0) return lengthSize;
  // Stored before the lookup, so that a failure is remembered and not tried again at each key
  // frame.
  lengthSize = -1;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (caps == nullptr) return lengthSize;
  const GValue* value =
      gst_structure_get_value(gst_caps_get_structure(caps, 0), "codec_data");
  GstBuffer* codecData =
      value != nullptr && G_VALUE_HOLDS(value, GST_TYPE_BUFFER)
          ? gst_value_get_buffer(value)
          : nullptr;
  GstMapInfo map;
  if (codecData != nullptr && gst_buffer_map(codecData, &map, GST_MAP_READ)) {
    // avcC keeps the prefix length in its fifth byte, hvcC in its 22nd.
    const size_t at = settings.codec == "h264" ? 4 : 21;
    // The low two bits hold the length size minus one: 0xFF gives 3 + 1 = 4 bytes.
    if (map.size > at) lengthSize = (map.data[at] & 3) + 1;
    gst_buffer_unmap(codecData, &map);
  }
  gst_caps_unref(caps);
  if (lengthSize < 0) {
    std::fprintf(stderr,
                 "test-camera: no unit lengths in the caps, "
                 "key frames go without filler\n");
  }
  return lengthSize;
}

GstBuffer* FrameTap::AddFiller(GstPad* pad, GstBuffer* buffer) {
  const int prefix = LengthSize(pad);
  const uint64_t unit = settings.padKeyFrames;
  // The prefix must be able to express the unit's size: two bytes reach 65535, so a unit of 65536
  // leaves the frame as it was. Four bytes hold any uint32_t.
  if (prefix <= 0 || (prefix < 4 && unit >= (1ull << (8 * prefix)))) {
    return buffer;
  }
  const size_t size = static_cast<size_t>(prefix) + unit;
  auto* data = static_cast<guint8*>(g_malloc(size));
  // Most significant byte first: a unit of 1000 with a prefix of 4 gives 00 00 03 E8.
  for (int i = 0; i < prefix; ++i) {
    data[i] = static_cast<guint8>(unit >> (8 * (prefix - 1 - i)));
  }
  guint8* nal = data + prefix;
  // Filler data: H.264 unit type 12, H.265 type 38 (two header bytes);
  // 0xFF payload bytes, then the stop bit.
  size_t header = 1;
  if (settings.codec == "h264") {
    nal[0] = 12;
  } else {
    nal[0] = 38 << 1;
    nal[1] = 1;
    header = 2;
  }
  // The option's minimum of 4 keeps this count positive: an H.265 unit of 4 is two header bytes,
  // one 0xFF and the final 0x80.
  std::memset(nal + header, 0xFF, unit - header - 1);
  nal[unit - 1] = 0x80;
  buffer = gst_buffer_make_writable(buffer);
  // The buffer takes over `data` without copying it, and g_free releases it with the memory.
  gst_buffer_append_memory(
      buffer, gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY, data, size, 0,
                                     size, data, g_free));
  return buffer;
}

}  // namespace dvr::media
