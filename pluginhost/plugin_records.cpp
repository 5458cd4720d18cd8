/*
 * Builds the records handed to a plugin's entry points. Each function starts from a ZeroedRecord
 * and sets only the fields its call needs. Data pointers are passed on without copying, so the
 * buffer must stay valid for as long as the record is in use.
 */
#include "pluginhost/plugin_records.h"

namespace dvr {

_LoadParmsIn MakeLoadRecord(void* core, PluginEventFunction eventFunction) {
  _LoadParmsIn in = ZeroedRecord<_LoadParmsIn>(3);
  in.core = core;
  in.pluginEvent = eventFunction;
  return in;
}

_OpenParmsIn MakeOpenRecord(uint32_t mode) {
  _OpenParmsIn in = ZeroedRecord<_OpenParmsIn>();
  in.mode = mode;
  return in;
}

_WriteParmsIn MakeWriteRecord(const _EventParmsIn& event) {
  _WriteParmsIn in = ZeroedRecord<_WriteParmsIn>();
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
  _ReadParmsIn in = ZeroedRecord<_ReadParmsIn>();
  in.asynchronous = 1;
  in.length = length;
  in.data = data;
  in.context = context;
  return in;
}

_ReadParmsOut MakeReadOutRecord() { return ZeroedRecord<_ReadParmsOut>(); }

_IoctlParmsIn MakeIoctlRecord(uint32_t code, void* data, uint32_t length) {
  _IoctlParmsIn in = ZeroedRecord<_IoctlParmsIn>();
  in.code = code;
  in.payload.version = 1;
  // The code alone picks the bare header, and `data` and `length` are then ignored. With another
  // code a null `data` still gets the full payload size.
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
  _IoctlParmsOut out = ZeroedRecord<_IoctlParmsOut>();
  out.code = code;
  // The nested header states its own size, not that of the whole output record.
  out.nested.size = sizeof(_IoctlHeader);
  out.nested.version = 1;
  return out;
}

}  // namespace dvr
