/*
 * Event records shared between the core and its plugins.
 *
 * A plugin raises every event through the event function it receives at
 * load time, with an _EventParmsIn describing the event and an
 * _EventParmsOut in which the core answers. This header is plain C so that
 * plugins written in C or C++ can include it; it includes nothing of ours.
 *
 * On i386, the platform plugins are built for, the layouts are exact
 * (checked at compile time by the core). On x86_64 the same fields keep
 * their order with the platform's natural alignment.
 *
 * Needs C99 or later (<stdint.h>, static inline) or C++11 or later, and
 * compiles cleanly with -std=c99 -pedantic -Wall -Wextra -Werror. Installed
 * as <prefix>/include/dvrcore/event_records.h beside plugin_abi.h.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The core's own provider identifier: source of its messages and events. */
#define CORE_PROVIDER_ID 0x80000000u

/* Event type bits. Class bits select one of a plugin's nine masks. */
#define EVT_CLASS_0 0x0001u /* with CAT_VIDEO_FRAME: a video frame */
#define EVT_CLASS_1 0x0002u
#define EVT_CLASS_2 0x0004u /* the core's memory status document */
#define EVT_CLASS_3 0x0008u
#define EVT_CLASS_4 0x0010u
#define EVT_CLASS_5 0x0020u
#define EVT_LOG 0x0040u /* class bit 6: log message or level query */
#define EVT_CLASS_7 0x0080u
#define EVT_CONFIG 0x0100u  /* configuration document */
#define EVT_RELEASE 0x0200u /* whole value: give up a data block */
#define EVT_CLASS_8 0x0400u
#define EVT_CLOSE_CONTEXT 0x1000u /* whole value, provider 0 only */
#define EVT_SUPERVISOR 0x2000u    /* whole value: data for the supervisor */

/* Category flags with a meaning to the core. Every bit takes part in
 * subscription matching. */
#define CAT_LEVEL_QUERY 0x00000001u
#define CAT_LOG_MESSAGE 0x00000002u /* wins over CAT_LEVEL_QUERY */
#define CAT_XML_DOCUMENT 0x00000010u
#define CAT_VIDEO_FRAME 0x01000000u

/* What a subscriber's mask must hold: the core matches masks against the
 * category after a fold (below), never the category as it was raised.
 * Events from the queue (Write) carry bits 24 to 30 one place up, so a
 * video frame raised with CAT_VIDEO_FRAME arrives with bit 25 instead, and
 * a mask that takes video needs CAT_QUEUED_VIDEO_FRAME: a mask holding only
 * CAT_VIDEO_FRAME never matches a queued event. Read-context broadcasts
 * (Read) carry bits 24 to 31 one place down instead. */
#define CAT_QUEUED_VIDEO_FRAME 0x02000000u    /* bit 24 after the queue */
#define CAT_BROADCAST_VIDEO_FRAME 0x00800000u /* bit 24 in a broadcast */
/* Categories below bit 24 pass both folds unchanged. */
#define CAT_UNFOLDED_BITS 0x00FFFFFFu

/* Values of _EventParmsOut.result. A level query answers -1 to 100. */
#define EVR_ACCEPTED 0
#define EVR_REFUSED 1
#define EVR_NOT_ADMITTED 3
#define EVR_KEY_FRAME_OVERDUE 4
#define EVR_THROTTLED 5
#define EVR_NO_MEMORY (-1)

/* The 152 payload bytes belong to the providers; the core reads only
 * logLevel and keyFrame and carries every byte unchanged. */
typedef union _EventPayload {
  uint8_t bytes[152];
  struct {
    uint8_t reserved0[8];
    int32_t logLevel; /* level of a log message, 0 to 100 */
    uint8_t reserved1[6];
    uint8_t keyFrame; /* 1 marks a key frame; any other value does not */
    uint8_t reserved2[133];
  } fields;
} _EventPayload;

typedef struct _EventParmsIn {
  uint32_t size;       /* 184 on i386 */
  uint32_t version;    /* 1 */
  uint32_t length;     /* bytes at data, 0 when there is none */
  void* data;          /* event data, or null */
  uint32_t providerID; /* raiser's systemID; 0 opens or closes a context */
  uint32_t context;    /* read-context word, or 0 */
  uint32_t eventType;  /* EVT_ bits */
  uint32_t category;   /* CAT_ flags and the providers' own bits */
  _EventPayload payload;
} _EventParmsIn;

typedef struct _EventParmsOut {
  uint32_t size;    /* 12 */
  uint32_t version; /* 1 */
  int32_t result;   /* EVR_ code, or the answer to a level query */
} _EventParmsOut;

/* A provider's log level slot: bits 16 to 27 of its identifier. */
static inline uint32_t LogIndexOf(uint32_t providerID) {
  return (providerID >> 16) & 0xFFFu;
}

/* The event function a plugin receives in _LoadParmsIn. Always returns 0;
 * the outcome is in out->result. */
typedef int (*PluginEventFunction)(_EventParmsIn* in, _EventParmsOut* out);

/* Category fold used for delivery from the core event queue: bits 24 to 30
 * move up one place, bit 31 is dropped, so bit 24 of the result is 0. */
static inline uint32_t FoldCategoryForQueue(uint32_t category) {
  return (category & 0x00FFFFFFu) | ((category << 1) & 0xFE000000u);
}

/* Category fold used for read-context broadcasts: bits 24 to 31 move down
 * one place (bit 24 joins bit 23), so bit 31 of the result is 0. */
static inline uint32_t FoldCategoryForBroadcast(uint32_t category) {
  return (category & 0x00FFFFFFu) | ((category >> 1) & 0x7F800000u);
}

/* Nonzero when, for at least one class bit of eventType, the folded
 * category lies wholly inside the mask that bit selects. */
static inline int SubscriptionMatches(const uint32_t masks[9],
                                      uint32_t eventType, uint32_t folded) {
  static const uint32_t kClassBits[9] = {0x0001u, 0x0002u, 0x0004u,
                                         0x0008u, 0x0010u, 0x0020u,
                                         0x0040u, 0x0080u, 0x0400u};
  int i;
  for (i = 0; i < 9; ++i) {
    if ((eventType & kClassBits[i]) != 0u && (folded & masks[i]) == folded) {
      return 1;
    }
  }
  return 0;
}

#ifdef __cplusplus
}
#endif
