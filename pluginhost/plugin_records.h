#pragma once

#include "base/zeroed_record.h"
#include "pluginhost/plugin_abi.h"

namespace dvr {

// The input of Load: the core's opaque address and the event function.
_LoadParmsIn MakeLoadRecord(void* core, PluginEventFunction eventFunction);

// The input of Open in `mode` (1: the log plugin run alone).
_OpenParmsIn MakeOpenRecord(uint32_t mode);

// The records of one write delivery: the queued event's fields after its
// size and version, carried into _WriteParmsIn. Copied field by field so
// that the record stays right on every pointer width.
_WriteParmsIn MakeWriteRecord(const _EventParmsIn& event);

// _ReadParmsIn of a read call: the reader thread's (no data) or a
// context read's.
_ReadParmsIn MakeReadRecord(void* data, uint32_t length, uint32_t context);
_ReadParmsOut MakeReadOutRecord();

// IOCTL records for a lent payload (configuration document or supervisor
// packet) or, with a null payload, for the worker thread.
_IoctlParmsIn MakeIoctlRecord(uint32_t code, void* data, uint32_t length);
_IoctlParmsOut MakeIoctlOutRecord(uint32_t code);

}  // namespace dvr
