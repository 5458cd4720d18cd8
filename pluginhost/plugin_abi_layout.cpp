// Plugins are built separately against plugin_abi.h: a wrong layout here
// fails the build instead of corrupting every call into a plugin.
#include <cstddef>

#include "pluginhost/plugin_abi.h"

// The field argument may name an array element or a nested member. A failure prints the record and
// field, as in "_LoadParmsOut.size moved".
#define DVR_AT(record, field, offset)                \
  static_assert(offsetof(record, field) == (offset), \
                #record "." #field " moved")
#define DVR_SIZE(record, bytes) \
  static_assert(sizeof(record) == (bytes), #record " resized")

// Records without addresses have one layout on every platform.
DVR_SIZE(_LoadParmsOut, 68);
DVR_AT(_LoadParmsOut, size, 0);
DVR_AT(_LoadParmsOut, version, 4);
DVR_AT(_LoadParmsOut, systemID, 8);
DVR_AT(_LoadParmsOut, subscriptionMasks, 12);
// The masks start at 12, 4 bytes each: element 5 is at 12 + 5 * 4 = 32, and element 8 at 44 ends
// at 48, where reserved0 begins.
DVR_AT(_LoadParmsOut, subscriptionMasks[5], 32);
DVR_AT(_LoadParmsOut, subscriptionMasks[8], 44);
DVR_AT(_LoadParmsOut, reserved0, 48);
// Four single bytes fill 52 to 55, so the next 4-byte field starts at 56 with no gap.
DVR_AT(_LoadParmsOut, provideWorkerThread, 52);
DVR_AT(_LoadParmsOut, reserved1, 53);
DVR_AT(_LoadParmsOut, startAsyncReader, 54);
DVR_AT(_LoadParmsOut, acceptsWrite, 55);
DVR_AT(_LoadParmsOut, reserved2, 56);
DVR_AT(_LoadParmsOut, errorCode, 60);
DVR_AT(_LoadParmsOut, logLevel, 64);

DVR_SIZE(_UnloadParmsIn, 8);
DVR_SIZE(_UnloadParmsOut, 12);
DVR_AT(_UnloadParmsOut, errorCode, 8);

DVR_SIZE(_OpenParmsIn, 20);
DVR_AT(_OpenParmsIn, reserved, 8);
DVR_AT(_OpenParmsIn, mode, 16);
DVR_SIZE(_OpenParmsOut, 16);
DVR_AT(_OpenParmsOut, reserved, 8);

DVR_SIZE(_CloseParmsIn, 12);
DVR_AT(_CloseParmsIn, reserved, 8);
DVR_SIZE(_CloseParmsOut, 12);
DVR_AT(_CloseParmsOut, errorCode, 8);

DVR_SIZE(_ReadParmsOut, 20);
DVR_AT(_ReadParmsOut, reserved, 8);

DVR_SIZE(_WriteParmsOut, 24);
DVR_AT(_WriteParmsOut, reserved, 8);
DVR_AT(_WriteParmsOut, errorCode, 16);
DVR_AT(_WriteParmsOut, retain, 20);

DVR_SIZE(_IoctlHeader, 8);
DVR_SIZE(_IoctlParmsOut, 28);
DVR_AT(_IoctlParmsOut, code, 8);
DVR_AT(_IoctlParmsOut, errorCode, 12);
DVR_AT(_IoctlParmsOut, retain, 16);
DVR_AT(_IoctlParmsOut, nested, 20);
// The nested header starts at 20 and its version lies 4 bytes in; it ends at 28, the size of the
// whole record.
DVR_AT(_IoctlParmsOut, nested.version, 24);

// The supervisor's packet header: four u32 fields, no padding anywhere.
DVR_SIZE(_IpcPacketHeader, 16);
DVR_AT(_IpcPacketHeader, length, 0);
DVR_AT(_IpcPacketHeader, target, 4);
DVR_AT(_IpcPacketHeader, type, 8);
DVR_AT(_IpcPacketHeader, opaque, 12);

#if defined(__i386__)
// Pointers take 4 bytes here: 8 for the size and version and two addresses make 16.
DVR_SIZE(_LoadParmsIn, 16);
DVR_AT(_LoadParmsIn, size, 0);
DVR_AT(_LoadParmsIn, version, 4);
DVR_AT(_LoadParmsIn, core, 8);
DVR_AT(_LoadParmsIn, pluginEvent, 12);

DVR_SIZE(_ReadParmsIn, 28);
DVR_AT(_ReadParmsIn, reserved0, 8);
// One byte and three reserved ones fill a word, so length starts at 16.
DVR_AT(_ReadParmsIn, asynchronous, 12);
DVR_AT(_ReadParmsIn, reserved1, 13);
DVR_AT(_ReadParmsIn, length, 16);
DVR_AT(_ReadParmsIn, data, 20);
DVR_AT(_ReadParmsIn, context, 24);

// The event record's fields after its size and version, shifted by 8.
DVR_SIZE(_WriteParmsIn, 192);
DVR_AT(_WriteParmsIn, reserved0, 8);
DVR_AT(_WriteParmsIn, asynchronous, 12);
DVR_AT(_WriteParmsIn, reserved1, 13);
DVR_AT(_WriteParmsIn, length, 16);
DVR_AT(_WriteParmsIn, data, 20);
DVR_AT(_WriteParmsIn, providerID, 24);
DVR_AT(_WriteParmsIn, context, 28);
DVR_AT(_WriteParmsIn, eventType, 32);
DVR_AT(_WriteParmsIn, category, 36);
DVR_AT(_WriteParmsIn, payload, 40);
// payload starts at 40, so these two pin fields 8 and 18 bytes into it.
DVR_AT(_WriteParmsIn, payload.fields.logLevel, 48);
DVR_AT(_WriteParmsIn, payload.fields.keyFrame, 58);
static_assert(offsetof(_WriteParmsIn, length) -
                      offsetof(_EventParmsIn, length) ==
                  8,
              "a delivered event is the queued record shifted by 8 bytes");
// With the offset check above, this catches a size change in one record only: the event must be
// 192 - 8 = 184 bytes.
static_assert(sizeof(_WriteParmsIn) - sizeof(_EventParmsIn) == 8, "");

DVR_SIZE(_IoctlPayload, 16);
DVR_AT(_IoctlPayload, length, 8);
DVR_AT(_IoctlPayload, data, 12);
DVR_SIZE(_IoctlParmsIn, 28);
DVR_AT(_IoctlParmsIn, code, 8);
DVR_AT(_IoctlParmsIn, payload, 12);
DVR_AT(_IoctlParmsIn, payload.length, 20);
DVR_AT(_IoctlParmsIn, payload.data, 24);
#elif defined(__x86_64__)
// Natural alignment: each 8-byte address starts on an 8-byte boundary.
DVR_SIZE(_LoadParmsIn, 24);
DVR_AT(_LoadParmsIn, core, 8);
DVR_AT(_LoadParmsIn, pluginEvent, 16);

DVR_SIZE(_ReadParmsIn, 40);
DVR_AT(_ReadParmsIn, asynchronous, 12);
DVR_AT(_ReadParmsIn, length, 16);
// length ends at 20, so 4 bytes of padding precede the address; context ends at 36 and the size
// rounds up to 40, a multiple of 8.
DVR_AT(_ReadParmsIn, data, 24);
DVR_AT(_ReadParmsIn, context, 32);

DVR_SIZE(_WriteParmsIn, 200);
DVR_AT(_WriteParmsIn, asynchronous, 12);
DVR_AT(_WriteParmsIn, length, 16);
DVR_AT(_WriteParmsIn, data, 24);
// The address runs from 24 to 32, which puts this field and the ones after it 8 bytes further than
// on i386.
DVR_AT(_WriteParmsIn, providerID, 32);
DVR_AT(_WriteParmsIn, context, 36);
DVR_AT(_WriteParmsIn, eventType, 40);
DVR_AT(_WriteParmsIn, category, 44);
DVR_AT(_WriteParmsIn, payload, 48);

DVR_SIZE(_IoctlPayload, 24);
DVR_AT(_IoctlPayload, length, 8);
DVR_AT(_IoctlPayload, data, 16);
DVR_SIZE(_IoctlParmsIn, 40);
DVR_AT(_IoctlParmsIn, code, 8);
// code ends at 12, but the nested record holds an address and so starts at 16; its 24 bytes end at
// 40.
DVR_AT(_IoctlParmsIn, payload, 16);
#endif
