/*
 * hello_plugin: a small plugin for the dvrcore server, built against the
 * installed kit alone. It says hello when the core opens it, takes every
 * video frame the core queues through Write and counts them, and says how
 * many it saw when the core closes it.
 *
 * Plain C99. The core calls Load, Open, Write, Close and Unload on its
 * main thread, one call at a time, so the counters need no lock.
 */
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "plugin_abi.h"

/* Log slot 0xC0, the first of those left free for plugins from outside the
 * server (systemID 0x00C00000 to 0x00FEFFFF). The core refuses a second
 * plugin with the same systemID, but two identifiers that differ only in
 * their low bits share one slot, and so one log level: give each plugin a
 * slot of its own. */
#define HELLO_SYSTEM_ID 0x00C00000u
/* Our messages at 25 and above pass; the core shows them on its console. */
#define HELLO_LOG_LEVEL 25

/* The entry points the core looks up by name: exported, with C linkage and
 * the type PluginEntryPoint. Those left out (Read, Seek, IOCTL) are never
 * called. */
int Load(void* in, void* out);
int Open(void* in, void* out);
int Write(void* in, void* out);
int Close(void* in, void* out);
int Unload(void* in, void* out);

static PluginEventFunction coreEvent; /* from Load; null after Unload */
static unsigned long frames;
static unsigned long keyFrames;

/* Raises one log message through the core's event function. */
static void Say(int32_t level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

static void Say(int32_t level, const char* format, ...) {
  char text[256];
  va_list args;
  int n;
  _EventParmsIn in;
  _EventParmsOut out;
  if (coreEvent == NULL) return;
  va_start(args, format);
  n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n <= 0) return;
  /* The core reads only what it needs; every other byte must be zero. */
  memset(&in, 0, sizeof in);
  in.size = (uint32_t)sizeof in;
  in.version = 1;
  in.length = (uint32_t)strlen(text) + 1; /* the text and its zero byte */
  in.data = text;
  in.providerID = HELLO_SYSTEM_ID;
  in.eventType = EVT_LOG;
  /* The category the core gives its own messages, so that log plugins
   * take ours alike. */
  in.category = CAT_VIDEO_FRAME | CAT_LOG_MESSAGE;
  in.payload.fields.logLevel = level;
  out.size = (uint32_t)sizeof out;
  out.version = 1;
  out.result = EVR_ACCEPTED;
  /* The core copies the text before it returns: our buffer may go. */
  coreEvent(&in, &out);
}

int Load(void* inRecord, void* outRecord) {
  const _LoadParmsIn* in = (const _LoadParmsIn*)inRecord;
  _LoadParmsOut* out = (_LoadParmsOut*)outRecord;
  /* Never write past the record the core handed over. */
  if (in->size < sizeof *in || out->size < sizeof *out) return 1;
  coreEvent = in->pluginEvent;
  frames = 0;
  keyFrames = 0;
  out->systemID = HELLO_SYSTEM_ID;
  /* Class bit 0 with the video flag. The core matches the mask against the
   * category after its queue moved bit 24 up one place, hence the queued
   * form: a mask of CAT_VIDEO_FRAME would never match a frame. */
  out->subscriptionMasks[0] = CAT_QUEUED_VIDEO_FRAME;
  out->acceptsWrite = 1;        /* queued events come through Write */
  out->provideWorkerThread = 0; /* no IOCTL worker */
  out->startAsyncReader = 0;    /* no Read */
  out->logLevel = HELLO_LOG_LEVEL;
  out->errorCode = 0;
  return 0;
}

int Open(void* inRecord, void* outRecord) {
  const _OpenParmsIn* in = (const _OpenParmsIn*)inRecord;
  (void)outRecord;
  Say(HELLO_LOG_LEVEL,
      "hello plugin open (mode %" PRIu32 "), counting video frames", in->mode);
  return 0;
}

int Write(void* inRecord, void* outRecord) {
  const _WriteParmsIn* in = (const _WriteParmsIn*)inRecord;
  _WriteParmsOut* out = (_WriteParmsOut*)outRecord;
  if ((in->eventType & EVT_CLASS_0) != 0u &&
      (in->category & CAT_VIDEO_FRAME) != 0u) {
    ++frames;
    if (in->payload.fields.keyFrame == 1) ++keyFrames;
    if (frames == 1) {
      Say(HELLO_LOG_LEVEL,
          "hello plugin got its first video frame: %" PRIu32
          " bytes from 0x%08" PRIX32,
          in->length, in->providerID);
    }
  }
  /* The frame is lent for this call only: not retained, nothing to
   * release later. */
  out->retain = 0;
  out->errorCode = 0;
  return 0;
}

int Close(void* inRecord, void* outRecord) {
  _CloseParmsOut* out = (_CloseParmsOut*)outRecord;
  (void)inRecord;
  Say(HELLO_LOG_LEVEL, "hello plugin closed after %lu video frames, %lu key",
      frames, keyFrames);
  out->errorCode = 0;
  return 0;
}

int Unload(void* inRecord, void* outRecord) {
  _UnloadParmsOut* out = (_UnloadParmsOut*)outRecord;
  (void)inRecord;
  coreEvent = NULL;
  out->errorCode = 0;
  return 0;
}
