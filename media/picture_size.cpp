#include "picture_size.h"

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "video_payload.h"

namespace dvr::media {
namespace {

uint16_t Dimension(int value) {
  return value > 0 && value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

}  // namespace

bool PictureSize(uint32_t codec, const uint8_t* data, std::size_t length,
                 uint16_t& width, uint16_t& height) {
  width = height = 0;
  if (data == nullptr || length == 0 || length > INT32_MAX) return false;
  AVCodecParserContext* parser = av_parser_init(
      codec == VIDEO_CODEC_H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(nullptr);
  if (parser != nullptr && context != nullptr) {
    parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    uint8_t* out = nullptr;
    int outLength = 0;
    av_parser_parse2(parser, context, &out, &outLength, data,
                     static_cast<int>(length), AV_NOPTS_VALUE, AV_NOPTS_VALUE,
                     0);
    width = Dimension(parser->width > 0 ? parser->width : context->width);
    height = Dimension(parser->height > 0 ? parser->height : context->height);
  }
  if (parser != nullptr) av_parser_close(parser);
  avcodec_free_context(&context);
  if (width == 0 || height == 0) width = height = 0;
  return width > 0;
}

}  // namespace dvr::media
