/*
 * The binary interface between the core and its plugins.
 *
 * A plugin is a shared object exporting up to eight C functions named
 * Load, Unload, Open, Close, Read, Write, Seek and IOCTL, all of the type
 * PluginEntryPoint. Only Load is required. Every call passes an input and
 * an output record; each record begins with its size and version, and the
 * core zero-fills both before it sets the fields below. Status 0 means
 * success; a nonzero status or errorCode is a failure.
 *
 * Plain C, for plugins in either language. On i386 the layouts are exact
 * and pinned by the core at compile time; on x86_64 the same fields keep
 * their order with the platform's natural alignment.
 *
 * Needs C99 or later or C++11 or later, and compiles cleanly with
 * -std=c99 -pedantic -Wall -Wextra -Werror. Includes "event_records.h" by
 * bare name: installed, both sit in <prefix>/include/dvrcore, so one
 * -I<prefix>/include/dvrcore serves (pkg-config --cflags dvrkit, or the
 * CMake target dvrkit::plugin).
 *
 * systemID: bits 16 to 27 are the plugin's log slot. The plugins of the
 * server itself stay below slot 0xC0; slots 0xC0 to 0xFE (systemID
 * 0x00C00000 to 0x00FEFFFF) are left free for plugins from elsewhere.
 */
#pragma once

#include <stdint.h>

#include "event_records.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*PluginEntryPoint)(void* in, void* out);

/* A plugin with this systemID stays mapped after its Unload. */
#define PINNED_PLUGIN_ID 0x00470000u

/* IOCTL codes. */
#define IOCTL_WORKER 1u        /* the worker thread's one long call */
#define IOCTL_UPDATE_CONFIG 2u /* a configuration document */
#define IOCTL_IPC_PACKET 4u    /* a packet from the supervisor */

/* Results of the standalone plugin holder. */
#define PI_UNAVAILABLE (-100)    /* entry point absent, or wrong state */
#define PI_MISSING_SYMBOL (-101) /* a required entry point is not exported */

typedef struct _LoadParmsIn {
  uint32_t size;    /* 16 on i386 */
  uint32_t version; /* 3 */
  void* core;       /* opaque address of the core object */
  PluginEventFunction pluginEvent;
} _LoadParmsIn;

typedef struct _LoadParmsOut {
  uint32_t size;     /* 68 */
  uint32_t version;  /* 2 */
  uint32_t systemID; /* bits 16 to 27: the log level slot */
  /* One mask per class bit: 0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80 and
   * 0x400. Element 5 is also the close-order key, larger keys first. */
  uint32_t subscriptionMasks[9];
  uint32_t reserved0;
  uint8_t provideWorkerThread; /* nonzero: run IOCTL(IOCTL_WORKER) */
  uint8_t reserved1;
  uint8_t startAsyncReader; /* nonzero: a reader thread and context reads */
  uint8_t acceptsWrite;     /* nonzero: deliver queued events via Write */
  uint32_t reserved2;
  int32_t errorCode; /* nonzero: the load failed */
  int32_t logLevel;  /* -1 to 100; 0 states no level */
} _LoadParmsOut;

typedef struct _UnloadParmsIn {
  uint32_t size;    /* 8 */
  uint32_t version; /* 1 */
} _UnloadParmsIn;

typedef struct _UnloadParmsOut {
  uint32_t size;    /* 12 */
  uint32_t version; /* 1 */
  int32_t errorCode;
} _UnloadParmsOut;

typedef struct _OpenParmsIn {
  uint32_t size;    /* 20 */
  uint32_t version; /* 1 */
  uint32_t reserved[2];
  uint32_t mode; /* 0 normal start; 1 the log plugin run on its own */
} _OpenParmsIn;

typedef struct _OpenParmsOut {
  uint32_t size;    /* 16 */
  uint32_t version; /* 1 */
  uint32_t reserved[2];
} _OpenParmsOut;

typedef struct _CloseParmsIn {
  uint32_t size;    /* 12 */
  uint32_t version; /* 1 */
  uint32_t reserved;
} _CloseParmsIn;

typedef struct _CloseParmsOut {
  uint32_t size;    /* 12 */
  uint32_t version; /* 1 */
  int32_t errorCode;
} _CloseParmsOut;

typedef struct _ReadParmsIn {
  uint32_t size;    /* 28 on i386 */
  uint32_t version; /* 1 */
  uint32_t reserved0;
  uint8_t asynchronous; /* always 1 */
  uint8_t reserved1[3];
  uint32_t length; /* bytes at data, or 0 */
  void* data;      /* a private copy, freed when Read returns; or null */
  uint32_t context;
} _ReadParmsIn;

typedef struct _ReadParmsOut {
  uint32_t size;    /* 20 */
  uint32_t version; /* 1 */
  uint32_t reserved[3];
} _ReadParmsOut;

/* Carries one delivered event: the fields of _EventParmsIn after its own
 * size and version, in their order. */
typedef struct _WriteParmsIn {
  uint32_t size;    /* 192 on i386 */
  uint32_t version; /* 1 */
  uint32_t reserved0;
  uint8_t asynchronous; /* always 0 */
  uint8_t reserved1[3];
  uint32_t length;
  void* data;
  uint32_t providerID;
  uint32_t context;
  uint32_t eventType;
  uint32_t category;
  _EventPayload payload;
} _WriteParmsIn;

typedef struct _WriteParmsOut {
  uint32_t size;    /* 24 */
  uint32_t version; /* 1 */
  uint32_t reserved[2];
  int32_t errorCode;
  uint32_t retain; /* nonzero: keep the data; release it with EVT_RELEASE */
} _WriteParmsOut;

/* The nested record of an IOCTL call. For IOCTL_WORKER only its header is
 * set (size 8, version 1); for IOCTL_UPDATE_CONFIG and IOCTL_IPC_PACKET it
 * is whole (size 16) and describes data lent for the call. */
typedef struct _IoctlPayload {
  uint32_t size;
  uint32_t version; /* 1 */
  uint32_t length;
  void* data;
} _IoctlPayload;

typedef struct _IoctlParmsIn {
  uint32_t size;    /* 28 on i386 */
  uint32_t version; /* 1 */
  uint32_t code;    /* IOCTL_ code */
  _IoctlPayload payload;
} _IoctlParmsIn;

typedef struct _IoctlHeader {
  uint32_t size;    /* 8 */
  uint32_t version; /* 1 */
} _IoctlHeader;

typedef struct _IoctlParmsOut {
  uint32_t size;    /* 28 */
  uint32_t version; /* 1 */
  uint32_t code;    /* the input's code */
  int32_t errorCode;
  uint32_t retain; /* IOCTL_UPDATE_CONFIG only: keep the data */
  _IoctlHeader nested;
} _IoctlParmsOut;

/* The 16-byte header that starts every packet between the supervisor and
 * the core, as IOCTL_IPC_PACKET hands it over (payload.data points at it;
 * the packet's own payload follows it). The fields are in host byte order,
 * little-endian on the i386 target. The core promises no alignment for the
 * packet: copy the header out (memcpy) rather than cast the pointer. */
typedef struct _IpcPacketHeader {
  uint32_t length; /* the whole packet, header included: 16 to 65,536 */
  uint32_t target; /* bits 20 to 31: the addressed plugin's log index */
  uint32_t type;   /* 7 with a payload: identity; 8: stop; else a plugin's */
  uint32_t opaque; /* not examined by the core */
} _IpcPacketHeader;

#ifdef __cplusplus
}
#endif
