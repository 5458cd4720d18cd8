/*
 * Drives libavformat so that each call gives back bytes instead of filling a file. Open pulls the
 * parameter sets out of a key frame, writes the header and keeps the output as the init segment;
 * Add writes one frame and hands over the output as its fragment. Both collect through
 * WritePacket, which appends to `written`, so each flushes and empties it before returning, or its
 * bytes would turn up in the next result. Times given to the muxer count from the first frame
 * added.
 */
#include "live_muxer.h"

#include <cstring>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "mp4_video_output.h"
#include "picture_size.h"

namespace dvr::web {
namespace {

constexpr AVRational kTimeBase{1, VIDEO_TIME_BASE};
// A frame's duration when neither the camera nor an earlier frame gives
// one: 25 frames a second, the most common camera setting.
constexpr int64_t kGuessedDuration = VIDEO_TIME_BASE / 25;
// The prft flag for "the time the sample was captured".
constexpr int kPrftCaptured = 24;

// av_strerror writes a generic text for a code it does not know, so its result needs no check.
std::string AvText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

// The key frame's parameter sets, Annex B, as libavcodec's
// extract_extradata filter finds them.
bool ParameterSets(AVPacket* frame, std::string& sets, std::string& problem) {
  const AVBitStreamFilter* filter = av_bsf_get_by_name("extract_extradata");
  AVBSFContext* context = nullptr;
  AVPacket* out = av_packet_alloc();
  bool found = false;
  if (filter == nullptr || out == nullptr ||
      av_bsf_alloc(filter, &context) < 0) {
    problem = "no parameter set filter";
  } else {
    context->par_in->codec_id = AV_CODEC_ID_H264;
    context->par_in->codec_type = AVMEDIA_TYPE_VIDEO;
    int result = av_bsf_init(context);
    // The filter takes over the packet it is sent, so it gets a new reference and the caller's
    // frame stays whole. The send leaves `out` blank, ready to receive the result.
    if (result >= 0) result = av_packet_ref(out, frame);
    if (result >= 0) result = av_bsf_send_packet(context, out);
    if (result >= 0) result = av_bsf_receive_packet(context, out);
    std::size_t size = 0;
    const uint8_t* data =
        result >= 0
            ? av_packet_get_side_data(out, AV_PKT_DATA_NEW_EXTRADATA, &size)
            : nullptr;
    if (data != nullptr && size > 0) {
      sets.assign(reinterpret_cast<const char*>(data), size);
      found = true;
    } else {
      problem = result < 0 ? "the key frame does not parse: " + AvText(result)
                           : "the key frame carries no parameter sets";
    }
  }
  // Reached on every path; both calls accept a null pointer, so a half-finished setup needs no
  // case of its own.
  av_bsf_free(&context);
  av_packet_free(&out);
  return found;
}

}  // namespace

LiveMuxer::~LiveMuxer() { Close(); }

// `opaque` is the `this` that Open hands to MakeMp4VideoOutput. Returning the full size reports a
// complete write to libavio.
int LiveMuxer::WritePacket(void* opaque, uint8_t* buffer, int size) {
  auto* self = static_cast<LiveMuxer*>(opaque);
  if (size > 0) {
    self->written.append(reinterpret_cast<const char*>(buffer),
                         static_cast<std::size_t>(size));
  }
  return size;
}

bool LiveMuxer::Open(const uint8_t* keyFrame, std::size_t length,
                     const VideoFrameInfo& info, std::string& problem) {
  // Lets Open follow an earlier stream: its contexts are freed and `written` starts empty.
  Close();
  // av_new_packet takes an int and adds the padding on top, so the limit leaves room for both.
  if (length == 0 || length > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) {
    problem = "a key frame of " + std::to_string(length) + " bytes";
    return false;
  }
  packet = av_packet_alloc();
  if (packet == nullptr ||
      av_new_packet(packet, static_cast<int>(length)) < 0) {
    problem = "no memory for the muxer";
    Close();
    return false;
  }
  // Copied because libavcodec's parsers may read past the end of the data; av_new_packet adds the
  // padding for that.
  std::memcpy(packet->data, keyFrame, length);
  std::string sets;
  if (!ParameterSets(packet, sets, problem)) {
    Close();
    return false;
  }
  // The key frame was needed only for its parameter sets. The emptied packet is kept for Add,
  // which must be given the same frame again.
  av_packet_unref(packet);
  uint16_t width = info.width;
  uint16_t height = info.height;
  // The muxer refuses a video track without dimensions.
  if ((width == 0 || height == 0) &&
      !media::PictureSize(VIDEO_CODEC_H264, keyFrame, length, width, height)) {
    problem = "the parameter sets give no picture size";
    Close();
    return false;
  }
  if (!media::MakeMp4VideoOutput(VIDEO_CODEC_H264, width, height, sets, this,
                                 WritePacket, output, io, problem)) {
    Close();
    return false;
  }
  AVDictionary* options = nullptr;
  // A fragment is cut only when asked, after each frame, so that a frame
  // reaches the browser as soon as the camera sent it.
  av_dict_set(&options, "movflags", "empty_moov+default_base_moof+frag_custom",
              0);
  av_dict_set(&options, "write_prft", "wallclock", 0);
  const int result = avformat_write_header(output, &options);
  // Freed whether or not the header was written: the muxer leaves the options it did not use in
  // the dictionary.
  av_dict_free(&options);
  if (result < 0) {
    problem = "the muxer refused the stream: " + AvText(result);
    Close();
    return false;
  }
  // libavio may still buffer part of the header, so the flush must come before `written` is taken.
  avio_flush(io);
  initSegment = std::move(written);
  written.clear();
  return true;
}

bool LiveMuxer::Add(const uint8_t* data, std::size_t length,
                    const VideoFrameInfo& info, bool keyFrame,
                    std::string& fragment, std::string& problem) {
  if (output == nullptr) {
    problem = "the muxer is not open";
    return false;
  }
  if (length == 0 || length > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) {
    problem = "a frame of " + std::to_string(length) + " bytes";
    return false;
  }
  if (!started) {
    // `started` turns true only once a frame gets through, so a failed first frame does not fix
    // the origin.
    firstDts = info.dts;
  } else if (info.dts <= lastDts) {
    problem = "a decoding time that does not run on";
    return false;
  }
  // Outside input: times too far off to subtract end the stream.
  int64_t dts = 0;
  int64_t pts = 0;
  // A first dts of 900000 turns a frame at dts 903600, pts 907200 into 3600 and 7200. A pts before
  // the dts is raised to it, since the muxer refuses such a packet.
  if (__builtin_sub_overflow(info.dts, firstDts, &dts) ||
      __builtin_sub_overflow(info.pts >= info.dts ? info.pts : info.dts,
                             firstDts, &pts)) {
    problem = "a time beyond the stream's clock";
    return false;
  }
  // The gap before this frame stands in for the time after it, which is not known yet.
  if (started && info.dts - lastDts > 0) lastDuration = info.dts - lastDts;
  if (av_new_packet(packet, static_cast<int>(length)) < 0) {
    problem = "no memory for a frame";
    return false;
  }
  std::memcpy(packet->data, data, length);
  packet->dts = dts;
  packet->pts = pts;
  packet->duration = info.duration > 0  ? info.duration
                     : lastDuration > 0 ? lastDuration
                                        : kGuessedDuration;
  packet->flags = keyFrame ? AV_PKT_FLAG_KEY : 0;
  packet->stream_index = 0;
  if (info.captureTime > 0) {
    auto* prft =
        reinterpret_cast<AVProducerReferenceTime*>(av_packet_new_side_data(
            packet, AV_PKT_DATA_PRFT, sizeof(AVProducerReferenceTime)));
    if (prft != nullptr) {
      prft->wallclock = info.captureTime;
      prft->flags = kPrftCaptured;
    }
  }
  // Writing the header may change the stream's time base, so it is read from the stream here, not
  // assumed.
  av_packet_rescale_ts(packet, kTimeBase, output->streams[0]->time_base);
  int result = av_write_frame(output, packet);
  // av_write_frame leaves the packet with its caller, so it is emptied here for the next frame.
  av_packet_unref(packet);
  // A null packet ends the fragment: one fragment per frame.
  if (result >= 0) result = av_write_frame(output, nullptr);
  avio_flush(io);
  if (result < 0) {
    // Part of a fragment must not lead the next one.
    written.clear();
    problem = "the muxer refused a frame: " + AvText(result);
    return false;
  }
  started = true;
  lastDts = info.dts;
  fragment = std::move(written);
  written.clear();
  return true;
}

// Can be called repeatedly, as each pointer is null afterwards. avformat_free_context does not
// free a custom I/O context, so that goes separately, its buffer taken from `io` because libavio
// may have replaced the first one.
void LiveMuxer::Close() {
  av_packet_free(&packet);
  if (output != nullptr) {
    avformat_free_context(output);
    output = nullptr;
  }
  if (io != nullptr) {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
  written.clear();
  initSegment.clear();
  started = false;
  lastDuration = 0;
}

}  // namespace dvr::web
