/*
 * Builds the parameter records passed with a write, a read or an ioctl. Each record starts zeroed,
 * so a field not set here reads as zero, and then gets its size and version. Data pointers are
 * copied as they are, so a record is usable only as long as the block it points to.
 */
#include "events/delivery_records.h"

namespace dvr {

_WriteParmsIn MakeWriteRecord(const _EventParmsIn& event) {
  _WriteParmsIn in{};
  in.size = sizeof(_WriteParmsIn);
  in.version = 1;
  in.length = event.length;
  in.data = event.data;
  in.providerID = event.providerID;
  in.context = event.context;
  in.eventType = event.eventType;
  in.category = event.category;
  in.payload = event.payload;
  return in;
}

_ReadParmsIn MakeReadRecord(void* data, uint32_t length, uint32_t context) {
  _ReadParmsIn in{};
  in.size = sizeof(_ReadParmsIn);
  in.version = 1;
  in.asynchronous = 1;
  in.length = length;
  in.data = data;
  in.context = context;
  return in;
}

_ReadParmsOut MakeReadOutRecord() {
  _ReadParmsOut out{};
  out.size = sizeof(_ReadParmsOut);
  out.version = 1;
  return out;
}

_IoctlParmsIn MakeIoctlRecord(uint32_t code, void* data, uint32_t length) {
  _IoctlParmsIn in{};
  in.size = sizeof(_IoctlParmsIn);
  in.version = 1;
  in.code = code;
  in.payload.version = 1;
  // For this code `length` and `data` are ignored: the payload's own fields for them stay zero,
  // and its size covers only the first 8 bytes.
  if (code == IOCTL_WORKER) {
    in.payload.size = 8;  // a bare header
  } else {
    in.payload.size = sizeof(_IoctlPayload);
    in.payload.length = length;
    in.payload.data = data;
  }
  return in;
}

_IoctlParmsOut MakeIoctlOutRecord(uint32_t code) {
  _IoctlParmsOut out{};
  out.size = sizeof(_IoctlParmsOut);
  out.version = 1;
  out.code = code;
  out.nested.size = sizeof(_IoctlHeader);
  out.nested.version = 1;
  return out;
}

}  // namespace dvr
