/*
 * A test plugin for the files the core and the sample plugins keep.
 *
 * "<library>.conf" holds "key value" lines, read at Load:
 *   systemID HEX       its identifier (default 0x00c50000)
 *   frame TIME KEY     a video frame of 64 bytes with the capture time TIME
 *                      (signed 64-bit microseconds, at payload byte 24) and
 *                      key flag KEY, raised by the worker thread in the
 *                      order given; up to 32 lines
 *   holdDescriptors 1  once "<library>.hold" exists the worker opens
 *                      descriptors until the process has none left, and
 *                      closes them once "<library>.free" exists
 * "<library>.journal" gets "Raised N frames" when the frames are out,
 * "Holding N descriptors" and "Freed descriptors".
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "plugin_abi.h"

enum { kMaxFrames = 32, kCaptureTimeOffset = 24 };

typedef struct Frame {
  int64_t time;
  int key;
} Frame;

static PluginEventFunction event;
static char base[4096]; /* the library's path */
static uint32_t systemID = 0x00c50000u;
static Frame frames[kMaxFrames];
static int frameCount;
static int holdDescriptors;
static pthread_mutex_t stateMutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t stateChanged = PTHREAD_COND_INITIALIZER;
static int closed; /* guarded by stateMutex */

static void Journal(const char* text, long number) {
  char path[4200];
  snprintf(path, sizeof path, "%s.journal", base);
  FILE* file = fopen(path, "a");
  if (file == NULL) return;
  fprintf(file, text, number);
  fputc('\n', file);
  fclose(file);
}

static int Exists(const char* suffix) {
  char path[4200];
  snprintf(path, sizeof path, "%s%s", base, suffix);
  return access(path, F_OK) == 0;
}

static void ReadConfig(void) {
  char path[4200];
  snprintf(path, sizeof path, "%s.conf", base);
  FILE* file = fopen(path, "r");
  if (file == NULL) return;
  char line[256];
  while (fgets(line, sizeof line, file) != NULL) {
    unsigned id = 0;
    long long when = 0;
    int key = 0;
    if (sscanf(line, "systemID %x", &id) == 1) {
      systemID = id;
    } else if (sscanf(line, "frame %lld %d", &when, &key) == 2 &&
               frameCount < kMaxFrames) {
      frames[frameCount].time = (int64_t)when;
      frames[frameCount].key = key;
      ++frameCount;
    } else if (sscanf(line, "holdDescriptors %d", &key) == 1) {
      holdDescriptors = key;
    }
  }
  fclose(file);
}

/* Waits up to 20 ms for Close; nonzero once it came. */
static int WaitForClose(void) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_nsec += 20L * 1000 * 1000;
  if (until.tv_nsec >= 1000000000) {
    until.tv_nsec -= 1000000000;
    ++until.tv_sec;
  }
  pthread_mutex_lock(&stateMutex);
  if (!closed) pthread_cond_timedwait(&stateChanged, &stateMutex, &until);
  const int result = closed;
  pthread_mutex_unlock(&stateMutex);
  return result;
}

static void RaiseFrames(void) {
  unsigned char data[64];
  memset(data, 0x5a, sizeof data);
  for (int i = 0; i < frameCount; ++i) {
    _EventParmsIn in;
    memset(&in, 0, sizeof in);
    in.size = sizeof in;
    in.version = 1;
    in.length = sizeof data;
    in.data = data;
    in.providerID = systemID;
    in.eventType = EVT_CLASS_0;
    in.category = CAT_VIDEO_FRAME;
    in.payload.fields.keyFrame = frames[i].key ? 1 : 0;
    memcpy(in.payload.bytes + kCaptureTimeOffset, &frames[i].time,
           sizeof frames[i].time);
    _EventParmsOut out = {sizeof out, 1, 0};
    event(&in, &out);
  }
  Journal("Raised %ld frames", frameCount);
}

static void HoldDescriptors(void) {
  while (!Exists(".hold")) {
    if (WaitForClose()) return;
  }
  int* held = NULL;
  long count = 0;
  for (;;) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    int* more = realloc(held, (size_t)(count + 1) * sizeof *held);
    if (more == NULL) {
      close(fd);
      break;
    }
    held = more;
    held[count++] = fd;
  }
  Journal("Holding %ld descriptors", count);
  while (!Exists(".free") && !WaitForClose()) {
  }
  for (long i = 0; i < count; ++i) close(held[i]);
  free(held);
  Journal("Freed descriptors", 0);
}

int Load(void* inRecord, void* outRecord) {
  _LoadParmsIn* in = (_LoadParmsIn*)inRecord;
  _LoadParmsOut* out = (_LoadParmsOut*)outRecord;
  Dl_info self;
  if (dladdr((void*)&Journal, &self) == 0 || self.dli_fname == NULL) return -1;
  snprintf(base, sizeof base, "%s", self.dli_fname);
  event = in->pluginEvent;
  ReadConfig();
  out->systemID = systemID;
  out->provideWorkerThread = 1;
  pthread_mutex_lock(&stateMutex);
  closed = 0;
  pthread_mutex_unlock(&stateMutex);
  return 0;
}

int IOCTL(void* inRecord, void* outRecord) {
  (void)outRecord;
  if (((_IoctlParmsIn*)inRecord)->code != IOCTL_WORKER) return 0;
  RaiseFrames();
  if (holdDescriptors) HoldDescriptors();
  return 0;
}

int Close(void* inRecord, void* outRecord) {
  (void)inRecord;
  (void)outRecord;
  pthread_mutex_lock(&stateMutex);
  closed = 1;
  pthread_cond_broadcast(&stateChanged);
  pthread_mutex_unlock(&stateMutex);
  return 0;
}

int Unload(void* inRecord, void* outRecord) {
  (void)inRecord;
  (void)outRecord;
  return 0;
}
