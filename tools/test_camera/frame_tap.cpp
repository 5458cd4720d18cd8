#include "frame_tap.h"

#include <cstdio>
#include <cstring>

namespace dvr::media {

void FrameTap::Attach(GstElement* payloader, const Settings& settings,
                      FrameCounts* counts) {
  GstPad* pad = gst_element_get_static_pad(payloader, "sink");
  auto* tap = new FrameTap(settings, counts);
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &FrameTap::OnBuffer, tap,
                    [](gpointer self) { delete static_cast<FrameTap*>(self); });
  gst_object_unref(pad);
}

GstPadProbeReturn FrameTap::OnBuffer(GstPad* pad, GstPadProbeInfo* info,
                                     gpointer self) {
  auto* tap = static_cast<FrameTap*>(self);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  const bool key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  if (key && tap->settings.noKeyFrames) return GST_PAD_PROBE_DROP;
  if (key && tap->settings.padKeyFrames > 0) {
    GST_PAD_PROBE_INFO_DATA(info) = tap->AddFiller(pad, buffer);
  }
  if (tap->settings.countBeforePlay || tap->counts->playing.load()) {
    tap->counts->frames.fetch_add(1);
    if (key) tap->counts->keyFrames.fetch_add(1);
  }
  return GST_PAD_PROBE_OK;
}

int FrameTap::LengthSize(GstPad* pad) {
  if (lengthSize != 0) return lengthSize;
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
  if (prefix <= 0 || (prefix < 4 && unit >= (1ull << (8 * prefix)))) {
    return buffer;
  }
  const size_t size = static_cast<size_t>(prefix) + unit;
  auto* data = static_cast<guint8*>(g_malloc(size));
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
  std::memset(nal + header, 0xFF, unit - header - 1);
  nal[unit - 1] = 0x80;
  buffer = gst_buffer_make_writable(buffer);
  gst_buffer_append_memory(
      buffer, gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY, data, size, 0,
                                     size, data, g_free));
  return buffer;
}

}  // namespace dvr::media
