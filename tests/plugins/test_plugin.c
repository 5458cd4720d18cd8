/*
 * The test plugin kit: one plugin, built as several libraries that differ
 * in the entry points they export (TP_NO_<NAME> leaves <NAME> out).
 *
 * A test chooses the behaviour of a library copy by writing "<library>.conf"
 * beside it, one "key value" pair a line, before the core maps it; the
 * plugin appends one line per call it receives to "<library>.journal".
 * Written in C on purpose: it proves that the shared headers serve C.
 *
 * Keys: systemID, logLevel, mask0..mask8, worker, reader, acceptsWrite,
 * and <call>Status / <call>ErrorCode for load, open, close, unload, write,
 * ioctl. workerMode and readerMode: 0 returns at once, 1 runs until Close,
 * 2 (reader only) runs until "<library>.release" exists. loadWaitsFor S
 * holds Load until "<library>S" exists. Each "raise TYPE CATEGORY KEYFRAME
 * COUNT TEXT" line is raised COUNT times by the worker thread as it starts;
 * "closeRaise TYPE TEXT" raises one event from Close, "unloadRaise TYPE
 * TEXT" one from Unload, "afterCloseRaise TYPE TEXT" one from the worker
 * once Close has returned (workerMode 1), and each "loadRaise TYPE
 * CATEGORY TEXT" line one from inside Load. EVT_SUPERVISOR data is handed
 * over in a buffer from malloc, as the core requires.
 *
 * Misbehaviour on cue: "raiseNull TYPE LENGTH" (worker) raises null data
 * with a length; "raiseFile TYPE CATEGORY PATH" (worker) raises a file's
 * bytes; "broadcast TYPE CATEGORY CONTEXT TEXT" (worker) raises without a
 * provider; "readRaise TYPE CATEGORY COUNT TEXT" raises COUNT events with
 * the context from inside a context Read; "writeRelease HOLDER" releases
 * the delivered block under HOLDER from inside Write; "writeRetain 1"
 * keeps every delivered block; "brokenPipe 1" makes the worker write to a
 * pipe nobody reads.
 *
 * A configuration document delivered through IOCTL journals its last 160
 * bytes ("Config tail=...").
 *
 * Load on cue: "stream BYTES RATE" makes the worker raise video frames of
 * BYTES at RATE a second (a key frame every 25) until Close, journaling
 * each change of the core's answer; "writeSleepMs N" makes every Write
 * take N milliseconds, "writeStallMs N" only the first one; "hogMiB N"
 * makes the worker allocate N MiB through the process's allocator, in
 * chunks it never touches, before it streams, and free them once
 * "<library>.free" exists.
 *
 * Faults on cue: "crashIn CALL" makes the named entry point (load, open,
 * close, unload, write, read, ioctl, or worker for the worker's IOCTL)
 * write to a page it may not touch;
 * "stallIn CALL MS" makes its first call take MS milliseconds.
 *
 * Level flood on cue: "levelFlood MS RATE" makes the worker raise, for MS
 * milliseconds at RATE a second, configuration deltas ("Qorv" with Delta
 * 1) whose row for its own systemID alternates LogLevel between 10 and
 * 20, stopping early once the core refuses one; journaled "LevelFlood
 * raised=N accepted=N last=LEVEL", LEVEL the last accepted (-1: none).
 *
 * Hostile on cue. "raiseIn CALL TYPE CATEGORY TEXT" raises one event from
 * the first call of CALL: load, open, close, unload, write, config
 * (IOCTL_UPDATE_CONFIG), ipc (IOCTL_IPC_PACKET), worker, reader (the
 * reader thread's Read), read (a context Read, with its context) or thread
 * (a thread of the plugin's own, started by Open and joined by Unload);
 * journaled "RaisedIn CALL eventType=... result=...". Worker lines:
 * "raiseSupervisor BYTES" hands BYTES bytes from malloc (byte i is
 * i % 251; 0 bytes still come in a buffer) to the supervisor;
 * "raiseAllBits PROVIDER CONTEXT TEXT" raises an event whose eventType,
 * category and payload bytes have every bit set, under PROVIDER ("self"
 * for its own systemID, 0 for none), TEXT "-" meaning null data with the
 * length 0xFFFFFFFF. "writeRelease" may be given up to four times.
 * "releaseTwice 1" keeps every delivered block and releases each one
 * twice, at the next Write (the last one at Close); "ioctlRetain 1" keeps
 * every configuration document. Every block kept is journaled "Kept
 * ADDRESS", and each double release "Released ADDRESS twice".
 * "releaseForeign HOLDER" (worker) releases pointers the core never
 * delivered (its own malloc'd buffer, a stack, a static and a null
 * address) under HOLDER, the core's identifier and its own. "readStatus N"
 * and "workerStatus N" are the status of Read and of the worker's IOCTL
 * (which sets its errorCode to N as well). "workerWaitsFor S" holds the
 * worker until "<library>S" exists or Close is called.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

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
  int workerMode;
  int readerMode;
  int writeRetain;
  int writeReleaseCount;
  uint32_t writeReleases[4];
  int releaseTwice;
  int ioctlRetain;
  int hasReleaseForeign;
  uint32_t releaseForeignHolder;
  int readStatus;
  int workerStatus;
  char workerWaitsFor[256];
  int brokenPipe;
  uint32_t streamBytes;
  int streamRate;
  int writeSleepMs;
  int writeStallMs;
  int hogMiB;
  char loadWaitsFor[256];
  char orderJournal[256]; /* shared by several plugins: "<name> <call>" */
  char crashIn[16];
  char stallIn[16];
  int stallMs;
  int floodMs;
  int floodRate;
} Config;

typedef struct Raise {
  uint32_t eventType;
  uint32_t category;
  int keyFrame;
  int count;
  char text[128];
  int noProvider;   /* providerID 0: a broadcast */
  uint32_t context; /* raised with this context */
  int nullData;     /* data NULL, length nullLength */
  uint32_t nullLength;
  char path[256];  /* data: the bytes of this file */
  int hasProvider; /* providerID below instead of the plugin's own */
  uint32_t providerID;
  int allBits; /* every payload byte 0xFF, the key frame byte too */
  int hasSupervisorBytes;
  uint32_t supervisorBytes; /* that many pattern bytes from malloc */
} Raise;

/* The calls and threads that "raiseIn" names; each raises its events at
 * its first call only, so that a delivery raising events cannot feed
 * itself for ever. */
static const char* const kRaiseCalls[] = {"load",   "open",   "close", "unload",
                                          "write",  "config", "ipc",   "worker",
                                          "reader", "read",   "thread"};
#define RAISE_CALL_COUNT (int)(sizeof kRaiseCalls / sizeof kRaiseCalls[0])
typedef struct CallRaise {
  int call; /* index into kRaiseCalls */
  Raise raise;
} CallRaise;

static Config config;
static Raise raises[16];
static int raiseCount;
static Raise closeRaise;
static int hasCloseRaise;
static Raise unloadRaise;
static int hasUnloadRaise;
static Raise afterCloseRaise;
static int hasAfterCloseRaise;
static Raise readRaise;
static int hasReadRaise;
static Raise loadRaises[8];
static int loadRaiseCount;
static CallRaise callRaises[32];
static int callRaiseCount;
static int raisedIn[RAISE_CALL_COUNT];
static __attribute__((unused)) pthread_t ownThread;
static int ownThreadStarted;
/* releaseTwice: the block kept last, released at the next Write. */
static __attribute__((unused)) void* keptBlock;
static char libraryPath[4096];
static char journalPath[4096];
static pthread_mutex_t journalMutex = PTHREAD_MUTEX_INITIALIZER;
static PluginEventFunction eventFunction;
static pthread_mutex_t stateMutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t stateChanged = PTHREAD_COND_INITIALIZER;
static int closed;

static void Journal(const char* format, ...) {
  FILE* file;
  va_list args;
  char line[1024];
  const char* name;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  pthread_mutex_lock(&journalMutex);
  file = fopen(journalPath, "a");
  if (file != NULL) {
    fprintf(file, "%s\n", line);
    fclose(file);
  }
  if (config.orderJournal[0] != '\0') {
    /* One write per line with O_APPEND semantics keeps plugins' lines
     * whole and in the order they happened. */
    name = strrchr(libraryPath, '/');
    file = fopen(config.orderJournal, "a");
    if (file != NULL) {
      fprintf(file, "%s %s\n", name != NULL ? name + 1 : libraryPath, line);
      fclose(file);
    }
  }
  pthread_mutex_unlock(&journalMutex);
}

static __attribute__((unused)) long Number(const char* text) {
  return strtol(text, NULL, 0);
}

/* "<prefix>TYPE TEXT": one event of TYPE carrying TEXT. */
static __attribute__((unused)) int ParseTypeAndText(const char* line,
                                                    const char* prefix,
                                                    Raise* r, int* has) {
  unsigned long type = 0;
  const size_t n = strlen(prefix);
  if (strncmp(line, prefix, n) != 0) return 0;
  memset(r, 0, sizeof *r);
  if (sscanf(line + n, "%li %127[^\n]", (long*)&type, r->text) == 2) {
    r->eventType = (uint32_t)type;
    r->count = 1;
    *has = 1;
  }
  return 1;
}

/* "raiseAllBits PROVIDER CONTEXT TEXT" into `r`; 0 when it is not one. */
static __attribute__((unused)) int ParseAllBits(const char* line, Raise* r) {
  char provider[32];
  char context[32];
  if (sscanf(line, "raiseAllBits %31s %31s %127[^\n]", provider, context,
             r->text) != 3) {
    return 0;
  }
  r->allBits = 1;
  if (strcmp(provider, "self") != 0) {
    r->hasProvider = 1;
    r->providerID = (uint32_t)strtoul(provider, NULL, 0);
  }
  r->context = (uint32_t)strtoul(context, NULL, 0);
  if (strcmp(r->text, "-") == 0) {
    r->nullData = 1;
    r->nullLength = 0xFFFFFFFFu;
  }
  return 1;
}

/* One of the worker's raise lines, into the next free slot: "raise",
 * "broadcast", "raiseNull", "raiseFile", "raiseSupervisor" or
 * "raiseAllBits". */
static __attribute__((unused)) int ParseWorkerRaise(const char* line) {
  Raise r;
  long type = 0;
  long category = 0;
  long extra = 0;
  unsigned long bytes = 0;
  memset(&r, 0, sizeof r);
  r.count = 1;
  if (sscanf(line, "raise %li %li %d %d %127[^\n]", &type, &category,
             &r.keyFrame, &r.count, r.text) == 5) {
  } else if (sscanf(line, "broadcast %li %li %li %127[^\n]", &type, &category,
                    &extra, r.text) == 4) {
    r.noProvider = 1;
    r.context = (uint32_t)extra;
  } else if (sscanf(line, "raiseNull %li %li", &type, &extra) == 2) {
    r.nullData = 1;
    r.nullLength = (uint32_t)extra;
  } else if (sscanf(line, "raiseSupervisor %lu", &bytes) == 1) {
    type = EVT_SUPERVISOR;
    r.hasSupervisorBytes = 1;
    r.supervisorBytes = (uint32_t)bytes;
  } else if (ParseAllBits(line, &r)) {
    if (raiseCount < 16) {
      r.eventType = 0xFFFFFFFFu;
      r.category = 0xFFFFFFFFu;
      raises[raiseCount++] = r;
    }
    return 1;
  } else if (sscanf(line, "raiseFile %li %li %255s", &type, &category,
                    r.path) != 3) {
    return 0;
  }
  r.eventType = (uint32_t)type;
  r.category = (uint32_t)category;
  if (raiseCount < 16) raises[raiseCount++] = r;
  return 1;
}

/* "raiseIn CALL TYPE CATEGORY TEXT", into the next free slot. */
static __attribute__((unused)) int ParseCallRaise(const char* line) {
  char call[16];
  char type[32];
  char category[32];
  CallRaise entry;
  int i;
  memset(&entry, 0, sizeof entry);
  if (sscanf(line, "raiseIn %15s %31s %31s %127[^\n]", call, type, category,
             entry.raise.text) != 4) {
    return strncmp(line, "raiseIn ", 8) == 0;
  }
  for (i = 0; i < RAISE_CALL_COUNT; ++i) {
    if (strcmp(call, kRaiseCalls[i]) == 0) break;
  }
  if (i == RAISE_CALL_COUNT || callRaiseCount == 32) return 1;
  entry.call = i;
  entry.raise.eventType = (uint32_t)strtoul(type, NULL, 0);
  entry.raise.category = (uint32_t)strtoul(category, NULL, 0);
  entry.raise.count = 1;
  callRaises[callRaiseCount++] = entry;
  return 1;
}

/* The whole file at `path` in a buffer from malloc, or NULL. */
static __attribute__((unused)) char* ReadWholeFile(const char* path,
                                                   uint32_t* length) {
  FILE* file = fopen(path, "rb");
  char* bytes;
  long size;
  if (file == NULL) return NULL;
  fseek(file, 0, SEEK_END);
  size = ftell(file);
  fseek(file, 0, SEEK_SET);
  bytes = size > 0 ? (char*)malloc((size_t)size) : NULL;
  if (bytes != NULL && fread(bytes, 1, (size_t)size, file) != (size_t)size) {
    free(bytes);
    bytes = NULL;
  }
  fclose(file);
  *length = bytes != NULL ? (uint32_t)size : 0;
  return bytes;
}

static __attribute__((unused)) void ReadConfig(const char* library) {
  char path[4096];
  char key[64];
  char value[256];
  char line[512];
  FILE* file;
  int i;
  memset(&config, 0, sizeof config);
  raiseCount = 0;
  hasCloseRaise = 0;
  hasUnloadRaise = 0;
  hasAfterCloseRaise = 0;
  hasReadRaise = 0;
  loadRaiseCount = 0;
  callRaiseCount = 0;
  memset(raisedIn, 0, sizeof raisedIn);
  ownThreadStarted = 0;
  keptBlock = NULL;
  snprintf(path, sizeof path, "%s.conf", library);
  file = fopen(path, "r");
  if (file == NULL) return;
  while (fgets(line, sizeof line, file) != NULL) {
    if (ParseWorkerRaise(line) || ParseCallRaise(line)) continue;
    if (ParseTypeAndText(line, "closeRaise ", &closeRaise, &hasCloseRaise) ||
        ParseTypeAndText(line, "unloadRaise ", &unloadRaise, &hasUnloadRaise) ||
        ParseTypeAndText(line, "afterCloseRaise ", &afterCloseRaise,
                         &hasAfterCloseRaise)) {
      continue;
    }
    if (strncmp(line, "readRaise ", 10) == 0) {
      unsigned long type = 0;
      unsigned long category = 0;
      memset(&readRaise, 0, sizeof readRaise);
      if (sscanf(line + 10, "%li %li %d %127[^\n]", (long*)&type,
                 (long*)&category, &readRaise.count, readRaise.text) == 4) {
        readRaise.eventType = (uint32_t)type;
        readRaise.category = (uint32_t)category;
        hasReadRaise = 1;
      }
      continue;
    }
    if (strncmp(line, "loadRaise ", 10) == 0) {
      Raise* r;
      unsigned long type = 0;
      unsigned long category = 0;
      if (loadRaiseCount == 8) continue;
      r = &loadRaises[loadRaiseCount];
      memset(r, 0, sizeof *r);
      if (sscanf(line + 10, "%li %li %127[^\n]", (long*)&type, (long*)&category,
                 r->text) == 3) {
        r->eventType = (uint32_t)type;
        r->category = (uint32_t)category;
        r->count = 1;
        ++loadRaiseCount;
      }
      continue;
    }
    if (strncmp(line, "stallIn ", 8) == 0) {
      if (sscanf(line + 8, "%15s %d", config.stallIn, &config.stallMs) != 2) {
        config.stallIn[0] = '\0';
      }
      continue;
    }
    if (strncmp(line, "levelFlood ", 11) == 0) {
      if (sscanf(line + 11, "%d %d", &config.floodMs, &config.floodRate) != 2) {
        config.floodMs = 0;
      }
      continue;
    }
    if (strncmp(line, "stream ", 7) == 0) {
      unsigned long bytes = 0;
      if (sscanf(line + 7, "%lu %d", &bytes, &config.streamRate) == 2) {
        config.streamBytes = (uint32_t)bytes;
      }
      continue;
    }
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
    } else if (strcmp(key, "workerMode") == 0) {
      config.workerMode = (int)Number(value);
    } else if (strcmp(key, "readerMode") == 0) {
      config.readerMode = (int)Number(value);
    } else if (strcmp(key, "writeRetain") == 0) {
      config.writeRetain = (int)Number(value);
    } else if (strcmp(key, "writeRelease") == 0) {
      if (config.writeReleaseCount < 4) {
        config.writeReleases[config.writeReleaseCount++] =
            (uint32_t)strtoul(value, NULL, 0);
      }
    } else if (strcmp(key, "releaseTwice") == 0) {
      config.releaseTwice = (int)Number(value);
    } else if (strcmp(key, "ioctlRetain") == 0) {
      config.ioctlRetain = (int)Number(value);
    } else if (strcmp(key, "releaseForeign") == 0) {
      config.releaseForeignHolder = (uint32_t)strtoul(value, NULL, 0);
      config.hasReleaseForeign = 1;
    } else if (strcmp(key, "readStatus") == 0) {
      config.readStatus = (int)Number(value);
    } else if (strcmp(key, "workerStatus") == 0) {
      config.workerStatus = (int)Number(value);
    } else if (strcmp(key, "workerWaitsFor") == 0) {
      snprintf(config.workerWaitsFor, sizeof config.workerWaitsFor, "%s",
               value);
    } else if (strcmp(key, "writeSleepMs") == 0) {
      config.writeSleepMs = (int)Number(value);
    } else if (strcmp(key, "writeStallMs") == 0) {
      config.writeStallMs = (int)Number(value);
    } else if (strcmp(key, "hogMiB") == 0) {
      config.hogMiB = (int)Number(value);
    } else if (strcmp(key, "brokenPipe") == 0) {
      config.brokenPipe = (int)Number(value);
    } else if (strcmp(key, "orderJournal") == 0) {
      snprintf(config.orderJournal, sizeof config.orderJournal, "%s", value);
    } else if (strcmp(key, "crashIn") == 0) {
      snprintf(config.crashIn, sizeof config.crashIn, "%.15s", value);
    } else if (strcmp(key, "loadWaitsFor") == 0) {
      snprintf(config.loadWaitsFor, sizeof config.loadWaitsFor, "%s", value);
    }
  }
  fclose(file);
}

/* Whether every byte of a record after its size and version is zero, as
 * the core promises for the records it hands over. */
static __attribute__((unused)) int ZeroAfterHeader(const void* record,
                                                   size_t size) {
  const unsigned char* bytes = (const unsigned char*)record;
  size_t i;
  for (i = 8; i < size; ++i) {
    if (bytes[i] != 0) return 0;
  }
  return 1;
}

static __attribute__((unused)) int FileExists(const char* suffix) {
  char path[4200];
  FILE* file;
  if (snprintf(path, sizeof path, "%s%s", libraryPath, suffix) >=
      (int)sizeof path) {
    return 0;
  }
  file = fopen(path, "r");
  if (file == NULL) return 0;
  fclose(file);
  return 1;
}

static __attribute__((unused)) void Pause(void) { usleep(10 * 1000); }

/* The faults on cue, at the start of the entry point `call`. */
static __attribute__((unused)) void FaultsOnCue(const char* call) {
  static int stalled;
  if (strcmp(config.crashIn, call) == 0) {
    /* A page that may not be touched, not null: the undefined-behaviour
     * checks of the sanitizer builds would catch a null store before it
     * faults. */
    volatile int* nowhere = (volatile int*)mmap(
        NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    Journal("Crash in %s", call);
    *nowhere = 1;
  }
  if (strcmp(config.stallIn, call) == 0 && !stalled) {
    stalled = 1;
    usleep((useconds_t)config.stallMs * 1000);
  }
}

/* Holds the calling thread until Close has been called. */
static __attribute__((unused)) void WaitForClose(void) {
  pthread_mutex_lock(&stateMutex);
  while (!closed) pthread_cond_wait(&stateChanged, &stateMutex);
  pthread_mutex_unlock(&stateMutex);
}

/* A zeroed event record as a plugin fills it in; log level 50. */
static __attribute__((unused)) _EventParmsIn MakeEvent(uint32_t providerID,
                                                       uint32_t eventType,
                                                       uint32_t category,
                                                       void* data,
                                                       uint32_t length) {
  _EventParmsIn in;
  memset(&in, 0, sizeof in);
  in.size = sizeof in;
  in.version = 1;
  in.providerID = providerID;
  in.eventType = eventType;
  in.category = category;
  in.data = data;
  in.length = length;
  in.payload.fields.logLevel = 50;
  return in;
}

/* Hands `in` to the core; the result it answered. */
static __attribute__((unused)) int32_t RaiseEvent(_EventParmsIn* in) {
  _EventParmsOut out;
  memset(&out, 0, sizeof out);
  out.size = sizeof out;
  out.version = 1;
  eventFunction(in, &out);
  return out.result;
}

/* Raises the n-th event of `r`; the result the core answered. Supervisor
 * data carries its number, so that the order of arrival can be checked. */
static __attribute__((unused)) int32_t RaiseNumbered(const Raise* r, int n) {
  char numbered[160];
  _EventParmsIn in = MakeEvent(
      r->hasProvider ? r->providerID : (r->noProvider ? 0 : config.systemID),
      r->eventType, r->category, NULL, 0);
  int32_t result;
  in.context = r->context;
  in.payload.fields.keyFrame = (uint8_t)(n == 0 ? r->keyFrame : 0);
  if (r->allBits) memset(&in.payload, 0xFF, sizeof in.payload);
  if (r->nullData) {
    in.data = NULL;
    in.length = r->nullLength;
  } else if (r->hasSupervisorBytes) {
    /* A buffer even for no bytes at all: the core owns it either way. */
    unsigned char* bytes =
        (unsigned char*)malloc(r->supervisorBytes > 0 ? r->supervisorBytes : 1);
    uint32_t i;
    for (i = 0; bytes != NULL && i < r->supervisorBytes; ++i) {
      bytes[i] = (unsigned char)(i % 251);
    }
    in.data = bytes;
    in.length = bytes != NULL ? r->supervisorBytes : 0;
  } else if (r->path[0] != '\0') {
    in.data = ReadWholeFile(r->path, &in.length);
  } else if (r->eventType == EVT_SUPERVISOR) {
    snprintf(numbered, sizeof numbered, "%s %d", r->text, n);
    in.length = (uint32_t)strlen(numbered);
    in.data = malloc(in.length);
    memcpy(in.data, numbered, in.length);
  } else {
    in.data = (void*)r->text;
    in.length = (uint32_t)strlen(r->text) + 1;
  }
  result = RaiseEvent(&in);
  /* Other data stays the plugin's: the core copied what it queued. */
  if (r->path[0] != '\0' && r->eventType != EVT_SUPERVISOR) free(in.data);
  return result;
}

static __attribute__((unused)) void RaiseOne(const Raise* r, int n) {
  const int32_t result = RaiseNumbered(r, n);
  Journal("Raised eventType=0x%x result=%d", r->eventType, result);
}

static __attribute__((unused)) int CallIndex(const char* call) {
  int i;
  for (i = 0; i < RAISE_CALL_COUNT; ++i) {
    if (strcmp(call, kRaiseCalls[i]) == 0) return i;
  }
  return -1;
}

static __attribute__((unused)) int HasCallRaise(const char* call) {
  const int index = CallIndex(call);
  int i;
  for (i = 0; i < callRaiseCount; ++i) {
    if (callRaises[i].call == index) return 1;
  }
  return 0;
}

/* The "raiseIn" events of `call`, at its first call only; a context read
 * raises them within its context. */
static __attribute__((unused)) void RaiseIn(const char* call,
                                            uint32_t context) {
  const int index = CallIndex(call);
  int i;
  if (index < 0 || __sync_lock_test_and_set(&raisedIn[index], 1) != 0) return;
  for (i = 0; i < callRaiseCount; ++i) {
    Raise r;
    int32_t result;
    if (callRaises[i].call != index) continue;
    r = callRaises[i].raise;
    r.context = context;
    result = RaiseNumbered(&r, 0);
    Journal("RaisedIn %s eventType=0x%x result=%d", call, r.eventType, result);
  }
}

static __attribute__((unused)) void* OwnThread(void* unused) {
  (void)unused;
  RaiseIn("thread", 0);
  return NULL;
}

static __attribute__((unused)) void Release(void* block, uint32_t holder) {
  _EventParmsIn release = MakeEvent(holder, EVT_RELEASE, 0, block, 0);
  RaiseEvent(&release);
}

/* The second release comes after the first one freed the block. */
static __attribute__((unused)) void ReleaseTwice(void* block) {
  Release(block, config.systemID);
  Release(block, config.systemID);
  Journal("Released %p twice", block);
}

/* Addresses the core never handed out, released as if they were blocks.
 * The plugin frees its own buffer afterwards: had the core freed it, that
 * would be the second free. */
static __attribute__((unused)) void ReleaseForeign(void) {
  static char inData[16];
  char onStack[16];
  void* own = malloc(64);
  void* const pointers[] = {own, onStack, inData, NULL};
  const uint32_t holders[] = {config.releaseForeignHolder, CORE_PROVIDER_ID,
                              config.systemID};
  size_t p;
  size_t h;
  memset(onStack, 0, sizeof onStack);
  for (p = 0; p < sizeof pointers / sizeof pointers[0]; ++p) {
    for (h = 0; h < sizeof holders / sizeof holders[0]; ++h) {
      Release(pointers[p], holders[h]);
    }
  }
  free(own);
  Journal("Released foreign");
}

static __attribute__((unused)) int IsClosed(void) {
  int result;
  pthread_mutex_lock(&stateMutex);
  result = closed;
  pthread_mutex_unlock(&stateMutex);
  return result;
}

static __attribute__((unused)) long long NowMicroseconds(void) {
  struct timeval now;
  gettimeofday(&now, NULL);
  return (long long)now.tv_sec * 1000000LL + now.tv_usec;
}

#define HOG_CHUNK_MIB 16
static void* hogChunks[4096 / HOG_CHUNK_MIB];
static int hogChunkCount;

/* Memory the allocator counts as in use but the kernel never has to
 * provide: the pages of a large allocation stay untouched. */
static __attribute__((unused)) void Hog(void) {
  const int wanted = (config.hogMiB + HOG_CHUNK_MIB - 1) / HOG_CHUNK_MIB;
  while (hogChunkCount < wanted &&
         hogChunkCount < (int)(sizeof hogChunks / sizeof hogChunks[0])) {
    void* chunk = malloc((size_t)HOG_CHUNK_MIB << 20);
    if (chunk == NULL) break;
    hogChunks[hogChunkCount++] = chunk;
  }
  Journal("Hog allocated=%d MiB", hogChunkCount * HOG_CHUNK_MIB);
}

static __attribute__((unused)) void FreeHog(void) {
  while (hogChunkCount > 0) free(hogChunks[--hogChunkCount]);
  Journal("Hog freed");
}

/* Video frames at the configured size and rate until Close. */
static __attribute__((unused)) void Stream(void) {
  unsigned char* frame = (unsigned char*)calloc(1, config.streamBytes);
  long raised = 0;
  long accepted = 0;
  int32_t lastResult = -100;
  const long long period =
      1000000LL / (config.streamRate > 0 ? config.streamRate : 1);
  long long next = NowMicroseconds();
  if (frame == NULL) return;
  while (!IsClosed()) {
    _EventParmsIn in = MakeEvent(config.systemID, EVT_CLASS_0, CAT_VIDEO_FRAME,
                                 frame, config.streamBytes);
    int32_t result;
    in.payload.fields.keyFrame = (uint8_t)(raised % 25 == 0);
    result = RaiseEvent(&in);
    if (result == EVR_ACCEPTED) ++accepted;
    if (result != lastResult) {
      Journal("Stream frame=%ld keyFrame=%d result=%d", raised,
              in.payload.fields.keyFrame, result);
      lastResult = result;
    }
    ++raised;
    if (hogChunkCount > 0 && FileExists(".free")) FreeHog();
    /* Paced against the start, so a late frame does not slow the rest. */
    next += period;
    if (next > NowMicroseconds()) {
      usleep((useconds_t)(next - NowMicroseconds()));
    }
  }
  free(frame);
  Journal("Streamed frames=%ld accepted=%ld", raised, accepted);
}

/* Level deltas for this plugin's own row, alternating 10 and 20, paced
 * against the start in steps of 10 ms. */
static __attribute__((unused)) void FloodLevels(void) {
  const long long end = NowMicroseconds() + (long long)config.floodMs * 1000;
  const int perStep = config.floodRate / 100 > 0 ? config.floodRate / 100 : 1;
  long long next = NowMicroseconds();
  long raised = 0;
  long accepted = 0;
  int last = -1;
  int refused = 0;
  char text[200];
  while (!refused && NowMicroseconds() < end) {
    int i;
    for (i = 0; i < perStep && !refused; ++i) {
      const int level = raised % 2 == 0 ? 10 : 20;
      _EventParmsIn in;
      snprintf(text, sizeof text,
               "<?xml ?><Qorv Delta=\"1\"><Modules><Module>"
               "<Plugin ID=\"%d\" LogLevel=\"%d\"/></Module></Modules></Qorv>",
               (int32_t)config.systemID, level);
      in = MakeEvent(config.systemID, EVT_CONFIG, 0x01000010u, text,
                     (uint32_t)strlen(text));
      ++raised;
      if (RaiseEvent(&in) == EVR_ACCEPTED) {
        ++accepted;
        last = level;
      } else {
        refused = 1;
      }
    }
    next += 10000;
    if (next > NowMicroseconds()) {
      usleep((useconds_t)(next - NowMicroseconds()));
    }
  }
  Journal("LevelFlood raised=%ld accepted=%ld last=%d", raised, accepted, last);
}

/* A write to a pipe whose reading end is closed: an error return, unless
 * the signal it raises ends the process. */
static __attribute__((unused)) void WriteToBrokenPipe(void) {
  int ends[2];
  ssize_t written;
  if (pipe(ends) != 0) return;
  close(ends[0]);
  written = write(ends[1], "x", 1);
  Journal("Pipe write=%ld errno=%d", (long)written, written < 0 ? errno : 0);
  close(ends[1]);
}

static __attribute__((unused)) void RaiseConfigured(void) {
  int i;
  int n;
  for (i = 0; i < raiseCount; ++i) {
    for (n = 0; n < raises[i].count; ++n) RaiseOne(&raises[i], n);
  }
}

#ifdef TP_NEEDS_VANISHING
int DvrVanishingAnswer(void);
#endif

#ifndef TP_NO_LOAD
int Load(void* inRecord, void* outRecord) {
  _LoadParmsIn* in = (_LoadParmsIn*)inRecord;
  _LoadParmsOut* out = (_LoadParmsOut*)outRecord;
  Dl_info self;
  int i;
  if (dladdr((void*)&Journal, &self) == 0 || self.dli_fname == NULL) return -1;
  snprintf(libraryPath, sizeof libraryPath, "%s", self.dli_fname);
  snprintf(journalPath, sizeof journalPath, "%s.journal", self.dli_fname);
  ReadConfig(self.dli_fname);
  eventFunction = in->pluginEvent;
  closed = 0;
  FaultsOnCue("load");
#ifdef TP_NEEDS_VANISHING
  if (DvrVanishingAnswer() != 42) return -1;
#endif
  Journal(
      "Load in.size=%u in.version=%u core=%d event=%d out.size=%u "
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
  for (i = 0; i < loadRaiseCount; ++i) RaiseOne(&loadRaises[i], 0);
  RaiseIn("load", 0);
  if (config.loadWaitsFor[0] != '\0') {
    while (!FileExists(config.loadWaitsFor)) Pause();
  }
  return config.loadStatus;
}
#endif

#ifndef TP_NO_UNLOAD
int Unload(void* inRecord, void* outRecord) {
  _UnloadParmsIn* in = (_UnloadParmsIn*)inRecord;
  _UnloadParmsOut* out = (_UnloadParmsOut*)outRecord;
  Journal("Unload in.size=%u out.size=%u", in->size, out->size);
  FaultsOnCue("unload");
  if (ownThreadStarted) {
    pthread_join(ownThread, NULL);
    ownThreadStarted = 0;
  }
  if (hasUnloadRaise) RaiseOne(&unloadRaise, 0);
  RaiseIn("unload", 0);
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
  FaultsOnCue("open");
  RaiseIn("open", 0);
  if (HasCallRaise("thread") && !ownThreadStarted &&
      pthread_create(&ownThread, NULL, OwnThread, NULL) == 0) {
    ownThreadStarted = 1;
  }
  return config.openStatus;
}
#endif

#ifndef TP_NO_CLOSE
int Close(void* inRecord, void* outRecord) {
  _CloseParmsIn* in = (_CloseParmsIn*)inRecord;
  _CloseParmsOut* out = (_CloseParmsOut*)outRecord;
  Journal("Close in.size=%u out.size=%u", in->size, out->size);
  FaultsOnCue("close");
  if (hasCloseRaise) RaiseOne(&closeRaise, 0);
  RaiseIn("close", 0);
  if (keptBlock != NULL) {
    ReleaseTwice(keptBlock);
    keptBlock = NULL;
  }
  pthread_mutex_lock(&stateMutex);
  closed = 1;
  pthread_cond_broadcast(&stateChanged);
  pthread_mutex_unlock(&stateMutex);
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
  FaultsOnCue("read");
  if (in->context == 0 && in->data == NULL) {
    RaiseIn("reader", 0);
  } else {
    RaiseIn("read", in->context);
  }
  if (in->context != 0 && hasReadRaise) {
    Raise r = readRaise;
    int n;
    r.context = in->context;
    for (n = 0; n < r.count; ++n) RaiseOne(&r, n);
  }
  /* Only the reader thread's call (no context) stays. */
  if (in->context == 0 && in->data == NULL) {
    Journal("Reader tid=%ld", (long)syscall(SYS_gettid));
    if (config.readerMode == 1) WaitForClose();
    if (config.readerMode == 2) {
      while (!FileExists(".release")) Pause();
    }
    Journal("Read returns");
  }
  return config.readStatus;
}
#endif

#ifndef TP_NO_WRITE
/* The delivered text on one journal line: line feeds become "\n". */
static void Escape(const _WriteParmsIn* in, char* text, size_t size) {
  const char* data = (const char*)in->data;
  size_t i;
  size_t n = 0;
  for (i = 0; data != NULL && i < in->length && data[i] != '\0' && n + 3 < size;
       ++i) {
    if (data[i] == '\n') {
      text[n++] = '\\';
      text[n++] = 'n';
    } else {
      text[n++] = data[i];
    }
  }
  text[n] = '\0';
}

int Write(void* inRecord, void* outRecord) {
  _WriteParmsIn* in = (_WriteParmsIn*)inRecord;
  _WriteParmsOut* out = (_WriteParmsOut*)outRecord;
  static int stalled;
  char text[600];
  int i;
  Escape(in, text, sizeof text);
  Journal(
      "Write in.size=%u in.version=%u asynchronous=%u length=%u "
      "providerID=0x%08x context=%u eventType=0x%x category=0x%x "
      "logLevel=%d out.size=%u out.zeroed=%d text=%s",
      in->size, in->version, in->asynchronous, in->length, in->providerID,
      in->context, in->eventType, in->category, in->payload.fields.logLevel,
      out->size, ZeroAfterHeader(out, sizeof *out), text);
  FaultsOnCue("write");
  RaiseIn("write", 0);
  for (i = 0; in->data != NULL && i < config.writeReleaseCount; ++i) {
    Release(in->data, config.writeReleases[i]);
  }
  if (config.releaseTwice) {
    if (keptBlock != NULL) ReleaseTwice(keptBlock);
    keptBlock = in->data;
  }
  if ((config.writeRetain != 0 || config.releaseTwice != 0) &&
      in->data != NULL) {
    Journal("Kept %p", in->data);
  }
  if (config.writeSleepMs > 0) usleep((useconds_t)config.writeSleepMs * 1000);
  /* Writes come one at a time from the core's delivery loop. */
  if (config.writeStallMs > 0 && !stalled) {
    stalled = 1;
    usleep((useconds_t)config.writeStallMs * 1000);
  }
  out->retain = (uint32_t)config.writeRetain;
  if (config.releaseTwice != 0) out->retain = 1;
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
  FaultsOnCue(in->code == IOCTL_WORKER ? "worker" : "ioctl");
  if (in->code == IOCTL_IPC_PACKET) RaiseIn("ipc", 0);
  if (in->code == IOCTL_IPC_PACKET && in->payload.length >= 16) {
    const uint32_t* header = (const uint32_t*)in->payload.data;
    const char* payload = (const char*)in->payload.data + 16;
    Journal("IOCTL code=4 length=%u target=0x%x type=%u opaque=%u payload=%.*s",
            in->payload.length, header[1], header[2], header[3],
            (int)(in->payload.length - 16), payload);
    out->errorCode = config.ioctlErrorCode;
    return config.ioctlStatus;
  }
  Journal("IOCTL code=%u payload.size=%u length=%u", in->code, in->payload.size,
          in->payload.length);
  if (in->code == IOCTL_UPDATE_CONFIG && in->payload.data != NULL) {
    /* The end of the document: where the status report names the product. */
    const uint32_t shown = in->payload.length < 160 ? in->payload.length : 160;
    Journal("Config tail=%.*s", (int)shown,
            (const char*)in->payload.data + in->payload.length - shown);
  }
  if (in->code == IOCTL_WORKER) {
    Journal("Worker tid=%ld", (long)syscall(SYS_gettid));
    if (config.workerWaitsFor[0] != '\0') {
      while (!FileExists(config.workerWaitsFor) && !IsClosed()) Pause();
    }
    RaiseIn("worker", 0);
    if (config.hasReleaseForeign) ReleaseForeign();
    if (config.brokenPipe) WriteToBrokenPipe();
    RaiseConfigured();
    if (config.hogMiB > 0) Hog();
    if (config.streamBytes != 0) Stream();
    if (config.floodMs > 0) FloodLevels();
    if (hogChunkCount > 0) FreeHog();
    if (config.workerMode == 1) WaitForClose();
    if (hasAfterCloseRaise) RaiseOne(&afterCloseRaise, 0);
    Journal("Worker returns");
    out->errorCode = config.workerStatus;
    return config.workerStatus;
  }
  if (in->code == IOCTL_UPDATE_CONFIG) {
    RaiseIn("config", 0);
    if (config.ioctlRetain != 0 && in->payload.data != NULL) {
      out->retain = 1;
      Journal("Kept %p", in->payload.data);
    }
  }
  out->errorCode = config.ioctlErrorCode;
  return config.ioctlStatus;
}
#endif
