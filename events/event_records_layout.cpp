// Plugins are built separately against event_records.h: a wrong layout
// here fails the build instead of corrupting events at run time.
#include <cstddef>

#include "events/event_records.h"

#define DVR_AT(record, field, offset)                \
  static_assert(offsetof(record, field) == (offset), \
                #record "." #field " moved")

static_assert(sizeof(_EventParmsOut) == 12, "plugins are built against this");
DVR_AT(_EventParmsOut, result, 8);

static_assert(sizeof(_EventPayload) == 152, "payload is carried whole");
DVR_AT(_EventPayload, fields.logLevel, 8);
DVR_AT(_EventPayload, fields.keyFrame, 18);

#if defined(__i386__)
static_assert(sizeof(_EventParmsIn) == 184, "plugins are built against this");
DVR_AT(_EventParmsIn, size, 0);
DVR_AT(_EventParmsIn, version, 4);
DVR_AT(_EventParmsIn, length, 8);
DVR_AT(_EventParmsIn, data, 12);
DVR_AT(_EventParmsIn, providerID, 16);
DVR_AT(_EventParmsIn, context, 20);
DVR_AT(_EventParmsIn, eventType, 24);
DVR_AT(_EventParmsIn, category, 28);
DVR_AT(_EventParmsIn, payload, 32);
DVR_AT(_EventParmsIn, payload.fields.logLevel, 40);
DVR_AT(_EventParmsIn, payload.fields.keyFrame, 50);
#elif defined(__x86_64__)
// Natural alignment: the 8-byte data pointer leaves a hole after length.
static_assert(sizeof(_EventParmsIn) == 192, "x86_64 plugins depend on this");
DVR_AT(_EventParmsIn, length, 8);
DVR_AT(_EventParmsIn, data, 16);
DVR_AT(_EventParmsIn, providerID, 24);
DVR_AT(_EventParmsIn, context, 28);
DVR_AT(_EventParmsIn, eventType, 32);
DVR_AT(_EventParmsIn, category, 36);
DVR_AT(_EventParmsIn, payload, 40);
#endif
