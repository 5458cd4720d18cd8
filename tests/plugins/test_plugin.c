/*
 * The test plugin kit: one plugin, built as several libraries that differ
 * in the entry points they export (TP_NO_<NAME> leaves <NAME> out).
 *
 * A test chooses the behaviour of a library copy by writing "<library>.conf"
 * beside it, one "key value" pair a line, before the core maps it; the
 * plugin appends one line per call it receives to "<library>.journal".
 * Written in C on purpose: it proves that the shared headers serve C.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "plugin_abi.h"

typedef struct Config {
  uint32_t systemID;
  int loadStatus;
  int loadErrorCode;
  int logLevel;
  uint32_t masks[9];
  int worker;
  int reader;
  int acceptsWrite;
  int openStatus;
  int closeStatus;
  int closeErrorCode;
  int unloadStatus;
  int unloadErrorCode;
  int writeStatus;
  int writeErrorCode;
  int ioctlStatus;
  int ioctlErrorCode;
} Config;

static Config config;
static char journalPath[4096];
static pthread_mutex_t journalMutex = PTHREAD_MUTEX_INITIALIZER;

static void Journal(const char* format, ...) {
  FILE* file;
  va_list args;
  pthread_mutex_lock(&journalMutex);
  file = fopen(journalPath, "a");
  if (file != NULL) {
    va_start(args, format);
    vfprintf(file, format, args);
    va_end(args);
    fputc('\n', file);
    fclose(file);
  }
  pthread_mutex_unlock(&journalMutex);
}

static long Number(const char* text) { return strtol(text, NULL, 0); }

static void ReadConfig(const char* libraryPath) {
  char path[4096];
  char key[64];
  char value[256];
  char line[512];
  FILE* file;
  int i;
  memset(&config, 0, sizeof config);
  snprintf(path, sizeof path, "%s.conf", libraryPath);
  file = fopen(path, "r");
  if (file == NULL) return;
  while (fgets(line, sizeof line, file) != NULL) {
    if (sscanf(line, "%63s %255s", key, value) != 2) continue;
    if (strcmp(key, "systemID") == 0) {
      config.systemID = (uint32_t)strtoul(value, NULL, 0);
    } else if (strcmp(key, "loadStatus") == 0) {
      config.loadStatus = (int)Number(value);
    } else if (strcmp(key, "loadErrorCode") == 0) {
      config.loadErrorCode = (int)Number(value);
    } else if (strcmp(key, "logLevel") == 0) {
      config.logLevel = (int)Number(value);
    } else if (strncmp(key, "mask", 4) == 0) {
      i = (int)Number(key + 4);
      if (i >= 0 && i < 9) config.masks[i] = (uint32_t)strtoul(value, NULL, 0);
    } else if (strcmp(key, "worker") == 0) {
      config.worker = (int)Number(value);
    } else if (strcmp(key, "reader") == 0) {
      config.reader = (int)Number(value);
    } else if (strcmp(key, "acceptsWrite") == 0) {
      config.acceptsWrite = (int)Number(value);
    } else if (strcmp(key, "openStatus") == 0) {
      config.openStatus = (int)Number(value);
    } else if (strcmp(key, "closeStatus") == 0) {
      config.closeStatus = (int)Number(value);
    } else if (strcmp(key, "closeErrorCode") == 0) {
      config.closeErrorCode = (int)Number(value);
    } else if (strcmp(key, "unloadStatus") == 0) {
      config.unloadStatus = (int)Number(value);
    } else if (strcmp(key, "unloadErrorCode") == 0) {
      config.unloadErrorCode = (int)Number(value);
    } else if (strcmp(key, "writeStatus") == 0) {
      config.writeStatus = (int)Number(value);
    } else if (strcmp(key, "writeErrorCode") == 0) {
      config.writeErrorCode = (int)Number(value);
    } else if (strcmp(key, "ioctlStatus") == 0) {
      config.ioctlStatus = (int)Number(value);
    } else if (strcmp(key, "ioctlErrorCode") == 0) {
      config.ioctlErrorCode = (int)Number(value);
    }
  }
  fclose(file);
}

/* Whether every byte of a record after its size and version is zero, as
 * the core promises for the records it hands over. */
static int ZeroAfterHeader(const void* record, size_t size) {
  const unsigned char* bytes = (const unsigned char*)record;
  size_t i;
  for (i = 8; i < size; ++i) {
    if (bytes[i] != 0) return 0;
  }
  return 1;
}

int Load(void* inRecord, void* outRecord) {
  _LoadParmsIn* in = (_LoadParmsIn*)inRecord;
  _LoadParmsOut* out = (_LoadParmsOut*)outRecord;
  Dl_info self;
  int i;
  if (dladdr((void*)&Load, &self) == 0 || self.dli_fname == NULL) return -1;
  snprintf(journalPath, sizeof journalPath, "%s.journal", self.dli_fname);
  ReadConfig(self.dli_fname);
  Journal("Load in.size=%u in.version=%u core=%d event=%d out.size=%u "
          "out.version=%u out.zeroed=%d",
          in->size, in->version, in->core != NULL, in->pluginEvent != NULL,
          out->size, out->version, ZeroAfterHeader(out, sizeof *out));
  out->systemID = config.systemID;
  for (i = 0; i < 9; ++i) out->subscriptionMasks[i] = config.masks[i];
  out->provideWorkerThread = (uint8_t)config.worker;
  out->startAsyncReader = (uint8_t)config.reader;
  out->acceptsWrite = (uint8_t)config.acceptsWrite;
  out->errorCode = config.loadErrorCode;
  out->logLevel = config.logLevel;
  return config.loadStatus;
}

#ifndef TP_NO_UNLOAD
int Unload(void* inRecord, void* outRecord) {
  _UnloadParmsIn* in = (_UnloadParmsIn*)inRecord;
  _UnloadParmsOut* out = (_UnloadParmsOut*)outRecord;
  Journal("Unload in.size=%u out.size=%u", in->size, out->size);
  out->errorCode = config.unloadErrorCode;
  return config.unloadStatus;
}
#endif

#ifndef TP_NO_OPEN
int Open(void* inRecord, void* outRecord) {
  _OpenParmsIn* in = (_OpenParmsIn*)inRecord;
  _OpenParmsOut* out = (_OpenParmsOut*)outRecord;
  Journal("Open in.size=%u in.version=%u mode=%u out.size=%u", in->size,
          in->version, in->mode, out->size);
  return config.openStatus;
}
#endif

#ifndef TP_NO_CLOSE
int Close(void* inRecord, void* outRecord) {
  _CloseParmsIn* in = (_CloseParmsIn*)inRecord;
  _CloseParmsOut* out = (_CloseParmsOut*)outRecord;
  Journal("Close in.size=%u out.size=%u", in->size, out->size);
  out->errorCode = config.closeErrorCode;
  return config.closeStatus;
}
#endif

#ifndef TP_NO_READ
int Read(void* inRecord, void* outRecord) {
  _ReadParmsIn* in = (_ReadParmsIn*)inRecord;
  (void)outRecord;
  Journal("Read in.size=%u asynchronous=%u length=%u context=%u", in->size,
          in->asynchronous, in->length, in->context);
  return 0;
}
#endif

#ifndef TP_NO_WRITE
int Write(void* inRecord, void* outRecord) {
  _WriteParmsIn* in = (_WriteParmsIn*)inRecord;
  _WriteParmsOut* out = (_WriteParmsOut*)outRecord;
  Journal("Write in.size=%u in.version=%u asynchronous=%u length=%u "
          "providerID=0x%08x context=%u eventType=0x%x category=0x%x "
          "logLevel=%d out.size=%u out.zeroed=%d text=%.*s",
          in->size, in->version, in->asynchronous, in->length,
          in->providerID, in->context, in->eventType, in->category,
          in->payload.fields.logLevel, out->size,
          ZeroAfterHeader(out, sizeof *out),
          in->data != NULL ? (int)in->length : 0,
          in->data != NULL ? (const char*)in->data : "");
  out->errorCode = config.writeErrorCode;
  return config.writeStatus;
}
#endif

#ifndef TP_NO_SEEK
int Seek(void* inRecord, void* outRecord) {
  (void)inRecord;
  (void)outRecord;
  Journal("Seek");
  return 0;
}
#endif

#ifndef TP_NO_IOCTL
int IOCTL(void* inRecord, void* outRecord) {
  _IoctlParmsIn* in = (_IoctlParmsIn*)inRecord;
  _IoctlParmsOut* out = (_IoctlParmsOut*)outRecord;
  Journal("IOCTL code=%u payload.size=%u length=%u", in->code,
          in->payload.size, in->payload.length);
  out->errorCode = config.ioctlErrorCode;
  return config.ioctlStatus;
}
#endif
