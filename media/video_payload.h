/*
 * What a video frame's payload carries between the plugins that raise
 * frames (cameras) and those that take them (recorders, viewers). The core
 * reads only logLevel and keyFrame of a payload and carries every other
 * byte unchanged, so this is an agreement between plugins, not a record of
 * the core: a camera that sets none of it (all zero) raises frames that a
 * recorder keeps in the sample container, as it always has.
 *
 * A frame with a codec (VIDEO_CODEC_H264 or VIDEO_CODEC_H265) holds one
 * whole access unit in Annex B form (start codes), every slice of one
 * picture; a key frame has the stream's parameter sets in front of it, so
 * that any key frame starts a playable file. Times are in 90 kHz units in
 * the stream's own clock; the capture time is the wall clock.
 *
 * Payload bytes (little-endian on both targets):
 *   24  int64   capture time, microseconds since 1970 UTC; 0: unknown
 *   32  int64   presentation time, 90 kHz
 *   40  int64   decoding time, 90 kHz; never above the presentation time
 *   48  uint32  codec: VIDEO_CODEC_NONE, _H264 or _H265
 *   52  uint32  session: changes whenever the camera's stream starts anew
 *               (a reconnection); times only run on within one session
 *   56  uint32  nominal frame duration, 90 kHz; 0: unknown
 *   60  uint16  width in pixels; 0: unknown
 *   62  uint16  height in pixels; 0: unknown
 * Bytes 8 to 11 (logLevel) and 18 (keyFrame, 1 on a key frame) are the
 * core's; the others are left zero and free for later use.
 *
 * Plain C, C99 or C++11 or later; includes only event_records.h.
 */
#pragma once

#include <stdint.h>
#include <string.h>

#include "event_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VIDEO_CODEC_NONE 0u
#define VIDEO_CODEC_H264 1u
#define VIDEO_CODEC_H265 2u

/* The clock of presentation and decoding times, ticks per second. */
#define VIDEO_TIME_BASE 90000

#define VIDEO_PAYLOAD_CAPTURE_TIME 24u
#define VIDEO_PAYLOAD_PTS 32u
#define VIDEO_PAYLOAD_DTS 40u
#define VIDEO_PAYLOAD_CODEC 48u
#define VIDEO_PAYLOAD_SESSION 52u
#define VIDEO_PAYLOAD_DURATION 56u
#define VIDEO_PAYLOAD_WIDTH 60u
#define VIDEO_PAYLOAD_HEIGHT 62u

typedef struct VideoFrameInfo {
  int64_t captureTime; /* microseconds since 1970 UTC, 0 unknown */
  int64_t pts;         /* 90 kHz */
  int64_t dts;         /* 90 kHz */
  uint32_t codec;      /* VIDEO_CODEC_ */
  uint32_t session;
  uint32_t duration; /* 90 kHz, 0 unknown */
  uint16_t width;
  uint16_t height;
} VideoFrameInfo;

/* Writes the fields above into a payload; other bytes are left alone. */
static inline void VideoPayloadSet(_EventPayload* payload,
                                   const VideoFrameInfo* info) {
  memcpy(payload->bytes + VIDEO_PAYLOAD_CAPTURE_TIME, &info->captureTime, 8);
  memcpy(payload->bytes + VIDEO_PAYLOAD_PTS, &info->pts, 8);
  memcpy(payload->bytes + VIDEO_PAYLOAD_DTS, &info->dts, 8);
  memcpy(payload->bytes + VIDEO_PAYLOAD_CODEC, &info->codec, 4);
  memcpy(payload->bytes + VIDEO_PAYLOAD_SESSION, &info->session, 4);
  memcpy(payload->bytes + VIDEO_PAYLOAD_DURATION, &info->duration, 4);
  memcpy(payload->bytes + VIDEO_PAYLOAD_WIDTH, &info->width, 2);
  memcpy(payload->bytes + VIDEO_PAYLOAD_HEIGHT, &info->height, 2);
}

/* Reads them back. The payload needs no alignment. */
static inline VideoFrameInfo VideoPayloadGet(const _EventPayload* payload) {
  VideoFrameInfo info;
  memcpy(&info.captureTime, payload->bytes + VIDEO_PAYLOAD_CAPTURE_TIME, 8);
  memcpy(&info.pts, payload->bytes + VIDEO_PAYLOAD_PTS, 8);
  memcpy(&info.dts, payload->bytes + VIDEO_PAYLOAD_DTS, 8);
  memcpy(&info.codec, payload->bytes + VIDEO_PAYLOAD_CODEC, 4);
  memcpy(&info.session, payload->bytes + VIDEO_PAYLOAD_SESSION, 4);
  memcpy(&info.duration, payload->bytes + VIDEO_PAYLOAD_DURATION, 4);
  memcpy(&info.width, payload->bytes + VIDEO_PAYLOAD_WIDTH, 2);
  memcpy(&info.height, payload->bytes + VIDEO_PAYLOAD_HEIGHT, 2);
  return info;
}

#ifdef __cplusplus
}
#endif
