// FrameJournal.so, a test subscriber: appends one line per video frame it
// is handed to "frames.txt" in the core directory, so that a test can see
// what a camera plugin raised:
//   <providerID hex> <keyFrame> <length> <pts> <dts> <codec> <session>
//   <NAL types, comma-separated, at most 12> <starts with a start code 0/1>
// and one line per camera status record to "statuses.txt":
//   <providerID hex> <number> <state> <codec> <frames> <reconnections>
//   <width>x<height> <name> <url>|<lastError>
#include <cstdint>
#include <cstdio>
#include <string>

#include "camera_status.h"
#include "plugin_abi.h"
#include "video_payload.h"

namespace {

FILE* journal = nullptr;   // main thread only: Open, Write and Close
FILE* statuses = nullptr;  // the same

std::string NalTypes(const uint8_t* data, uint32_t length, uint32_t codec) {
  std::string types;
  int count = 0;
  for (uint32_t i = 0; i + 3 < length && count < 12; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const uint8_t header = data[i + 3];
    const unsigned type =
        codec == VIDEO_CODEC_H265 ? (header >> 1) & 0x3Fu : header & 0x1Fu;
    if (!types.empty()) types += ',';
    types += std::to_string(type);
    ++count;
    i += 2;
  }
  return types.empty() ? "-" : types;
}

void WriteStatus(const _WriteParmsIn& in) {
  CameraStatusRecord record;
  if (statuses == nullptr || !CameraStatusGet(in.data, in.length, &record)) {
    return;
  }
  std::fprintf(statuses, "%08x %u %u %u %llu %u %ux%u %s %s|%s\n",
               in.providerID, record.number, record.state, record.codec,
               static_cast<unsigned long long>(record.frames),
               record.reconnections, record.width, record.height, record.name,
               record.url, record.lastError);
  std::fflush(statuses);
}

}  // namespace

extern "C" {

int Load(void*, void* outRecord) {
  auto* out = static_cast<_LoadParmsOut*>(outRecord);
  out->systemID = 0x00E10000;
  out->subscriptionMasks[0] = CAT_QUEUED_VIDEO_FRAME | CAT_UNFOLDED_BITS;
  out->subscriptionMasks[1] = CAMERA_STATUS_CATEGORY;
  out->acceptsWrite = 1;
  out->logLevel = 25;
  return 0;
}

int Open(void*, void*) {
  journal = std::fopen("frames.txt", "w");
  statuses = std::fopen("statuses.txt", "w");
  return 0;
}

int Write(void* inRecord, void*) {
  const auto* in = static_cast<const _WriteParmsIn*>(inRecord);
  if ((in->eventType & EVT_CLASS_1) != 0 &&
      (in->category & CAMERA_STATUS_CATEGORY) != 0) {
    WriteStatus(*in);
    return 0;
  }
  if ((in->eventType & EVT_CLASS_0) == 0 ||
      (in->category & CAT_VIDEO_FRAME) == 0 || journal == nullptr) {
    return 0;
  }
  const VideoFrameInfo info = VideoPayloadGet(&in->payload);
  const auto* data = static_cast<const uint8_t*>(in->data);
  const bool startCode = data != nullptr && in->length >= 4 && data[0] == 0 &&
                         data[1] == 0 &&
                         (data[2] == 1 || (data[2] == 0 && data[3] == 1));
  std::fprintf(
      journal, "%08x %d %u %lld %lld %u %u %s %d\n", in->providerID,
      in->payload.fields.keyFrame, in->length, static_cast<long long>(info.pts),
      static_cast<long long>(info.dts), info.codec, info.session,
      data == nullptr ? "-" : NalTypes(data, in->length, info.codec).c_str(),
      startCode ? 1 : 0);
  std::fflush(journal);
  return 0;
}

int Close(void*, void*) {
  if (journal != nullptr) std::fclose(journal);
  journal = nullptr;
  if (statuses != nullptr) std::fclose(statuses);
  statuses = nullptr;
  return 0;
}

int Unload(void*, void*) { return 0; }

}  // extern "C"
