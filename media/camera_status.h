/*
 * A camera plugin's news about one of its cameras, for the plugins that
 * show cameras to people (the web page) rather than record them. Raised
 * with eventType EVT_CLASS_1 and category CAMERA_STATUS_CATEGORY under the
 * camera's own providerID (the plugin's systemID with the camera number in
 * bits 0 to 15), whenever the camera's state changes and every
 * CAMERA_STATUS_INTERVAL_MS while it does not; data is one
 * CameraStatusRecord. A subscriber takes it with mask 1 set to
 * CAMERA_STATUS_CATEGORY and reads it with CameraStatusGet, which rejects
 * a record of the wrong size.
 *
 * Texts are UTF-8 and NUL-terminated within their arrays; a URL and an
 * error text never carry a password (the camera plugin takes it out).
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

#define CAMERA_STATUS_CATEGORY 0x00000100u
#define CAMERA_STATUS_INTERVAL_MS 2000u

#define CAMERA_STATE_STARTING 0u /* connecting for the first time */
#define CAMERA_STATE_UP 1u       /* pictures are arriving */
#define CAMERA_STATE_DOWN 2u     /* lost; lastError says why */
#define CAMERA_STATE_DISABLED 3u /* enabled="false" in cameras.xml */

typedef struct CameraStatusRecord {
  uint32_t size;          /* sizeof(CameraStatusRecord): 632 on both targets */
  uint32_t number;        /* the camera number, 1 to 65535 */
  uint32_t state;         /* CAMERA_STATE_ */
  uint32_t codec;         /* VIDEO_CODEC_ of the stream; 0 before any */
  int64_t since;          /* state began, microseconds since 1970 UTC */
  int64_t lastFrame;      /* last picture raised, same clock; 0: none */
  uint64_t frames;        /* pictures raised since the plugin opened */
  uint64_t bytes;         /* their bytes */
  uint32_t reconnections; /* connections after the first */
  uint16_t width;         /* of the stream; 0: unknown */
  uint16_t height;
  char name[64];       /* the camera's name in cameras.xml */
  char url[256];       /* its URL without the password */
  char lastError[256]; /* why it went down last; empty: never */
} CameraStatusRecord;

/* Copies a record out of an event's data; 0 when the length is not that
 * of a record (the texts are then left empty). The texts are terminated
 * whatever the sender put in them. */
static inline int CameraStatusGet(const void* data, uint32_t length,
                                  CameraStatusRecord* record) {
  memset(record, 0, sizeof *record);
  if (!data || length != sizeof *record) return 0;
  memcpy(record, data, sizeof *record);
  if (record->size != sizeof *record) {
    memset(record, 0, sizeof *record);
    return 0;
  }
  record->name[sizeof record->name - 1] = '\0';
  record->url[sizeof record->url - 1] = '\0';
  record->lastError[sizeof record->lastError - 1] = '\0';
  return 1;
}

#ifdef __cplusplus
}
#endif
