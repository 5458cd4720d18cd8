/*
 * The soak plugin: one C source, of which the soak run installs several
 * copies. A copy's "<library>.conf" (one "key value" pair a line, read by
 * Load) makes it a producer or a subscriber.
 *
 * A producer starts its own threads in Open and stops them in Close. Each
 * raises, at a steady pace and in random order: video frames (a key frame
 * every 25 of the thread's frames), small events of several classes, log
 * messages at random levels, level queries, broadcasts without a provider
 * (each opens a read context in every subscriber), EVT_CLOSE_CONTEXT for
 * one of its contexts, and EVT_SUPERVISOR records for the supervisor.
 *
 * A subscriber takes every event through Write and every broadcast
 * through Read. It keeps a random share of the delivered blocks (and of
 * the configuration documents) and releases each one later, at a random
 * moment, from a thread of its own; Close releases whatever it still
 * holds. Inside a context read it sometimes raises events with the
 * context.
 *
 * Both answer supervisor packets: type 100 carries a level-delta
 * document, raised as EVT_CONFIG; type 101 is echoed back to the
 * supervisor as "echo <systemID> <payload>".
 *
 * Every data block a producer raises starts with a header (magic, length,
 * systemID, tag) followed by words derived from the tag. A subscriber
 * checks them when a block is delivered and again when it releases a
 * block it kept, so a block freed or reused while still held shows.
 * Counts go to "<library>.stats" at Unload; mismatches are described in
 * "<library>.journal".
 *
 * Keys: role (producer or subscriber), systemID, logLevel, seed; producer:
 * threads, frameRate, frameMin, frameMax, eventRate, logRate, queryRate,
 * broadcastRate, closeRate, supervisorRate (each a rate per thread and
 * second; rates may be fractions); subscriber: retainOneIn, holdMaxMs,
 * maxHeld, readRaiseOneIn.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "plugin_abi.h"

#define SOAK_MAGIC 0x4B414F53u /* "SOAK" in memory order */
#define SOAK_HEADER 16u
#define SOAK_STRIDE 64u
#define SOAK_MAX_THREADS 16
#define SOAK_PACKET_DELTA 100u
#define SOAK_PACKET_ECHO 101u
#define SOAK_JOURNAL_LIMIT 200

typedef enum Role { kProducer, kSubscriber } Role;

typedef struct Config {
  Role role;
  uint32_t systemID;
  int logLevel;
  uint32_t seed;
  int threads;
  double frameRate;
  uint32_t frameMin;
  uint32_t frameMax;
  double eventRate;
  double logRate;
  double queryRate;
  double broadcastRate;
  double closeRate;
  double supervisorRate;
  uint32_t retainOneIn;
  int holdMaxMs;
  int maxHeld;
  uint32_t readRaiseOneIn;
} Config;

/* The counters of a run, written to "<library>.stats" at Unload. */
enum {
  kFrames,
  kFramesAccepted,
  kEvents,
  kEventsAccepted,
  kLogs,
  kQueries,
  kBadQueries,
  kBroadcasts,
  kContextCloses,
  kSupervisor,
  kSupervisorRefused,
  kWrites,
  kConfigs,
  kRetained,
  kReleased,
  kReleasedAtClose,
  kMaxHeld,
  kBadData,
  kReads,
  kReadRaised,
  kReadAccepted,
  kReadRefused,
  kPackets,
  kEchoes,
  kDeltas,
  kLateCalls,
  kCounterCount
};
static const char* const kCounterNames[kCounterCount] = {"frames",
                                                         "framesAccepted",
                                                         "events",
                                                         "eventsAccepted",
                                                         "logs",
                                                         "queries",
                                                         "badQueries",
                                                         "broadcasts",
                                                         "contextCloses",
                                                         "supervisor",
                                                         "supervisorRefused",
                                                         "writes",
                                                         "configs",
                                                         "retained",
                                                         "released",
                                                         "releasedAtClose",
                                                         "maxHeld",
                                                         "badData",
                                                         "reads",
                                                         "readRaised",
                                                         "readAccepted",
                                                         "readRefused",
                                                         "packets",
                                                         "echoes",
                                                         "deltas",
                                                         "lateCalls"};
static unsigned long counters[kCounterCount];

static void Count(int counter) {
  __atomic_fetch_add(&counters[counter], 1ul, __ATOMIC_RELAXED);
}

static unsigned long CounterValue(int counter) {
  return __atomic_load_n(&counters[counter], __ATOMIC_RELAXED);
}

/* A block kept past its delivery, and when to give it up. */
typedef struct Held {
  void* block;
  uint32_t length;
  long long dueMs;
} Held;

static Config config;
static char libraryPath[4096];
static PluginEventFunction eventFunction;
static pthread_mutex_t stateMutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t stateChanged = PTHREAD_COND_INITIALIZER;
static int closed;   /* guarded by stateMutex */
static int stopping; /* atomic: the own threads are to end */
static pthread_t threads[SOAK_MAX_THREADS];
static int threadCount;
static pthread_t releaser;
static int releaserStarted;
static pthread_mutex_t heldMutex = PTHREAD_MUTEX_INITIALIZER;
static Held* held;    /* guarded by heldMutex, maxHeld entries */
static int heldCount; /* guarded by heldMutex */
static pthread_mutex_t randomMutex = PTHREAD_MUTEX_INITIALIZER;
static uint32_t sharedRandom; /* guarded by randomMutex */
static int journalLines;      /* guarded by journalMutex */
static pthread_mutex_t journalMutex = PTHREAD_MUTEX_INITIALIZER;

static void Journal(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
static void Journal(const char* format, ...) {
  char path[4200];
  FILE* file;
  va_list args;
  pthread_mutex_lock(&journalMutex);
  if (journalLines++ < SOAK_JOURNAL_LIMIT) {
    snprintf(path, sizeof path, "%s.journal", libraryPath);
    file = fopen(path, "a");
    if (file != NULL) {
      va_start(args, format);
      vfprintf(file, format, args);
      va_end(args);
      fputc('\n', file);
      fclose(file);
    }
  }
  pthread_mutex_unlock(&journalMutex);
}

static long long NowMs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static long long NowUs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

static void SleepUs(long long us) {
  struct timespec pause;
  if (us <= 0) return;
  pause.tv_sec = (time_t)(us / 1000000);
  pause.tv_nsec = (long)(us % 1000000) * 1000;
  nanosleep(&pause, NULL);
}

/* xorshift32: a thread's own sequence, never 0. */
static uint32_t Next(uint32_t* state) {
  uint32_t x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  *state = x;
  return x;
}

static uint32_t Below(uint32_t* state, uint32_t n) {
  return n == 0 ? 0 : Next(state) % n;
}

/* For the threads the core owns (the I/O and main threads, context
 * reads), which have no state of ours. */
static uint32_t SharedBelow(uint32_t n) {
  uint32_t value;
  pthread_mutex_lock(&randomMutex);
  value = Below(&sharedRandom, n);
  pthread_mutex_unlock(&randomMutex);
  return value;
}

static int IsStopping(void) {
  return __atomic_load_n(&stopping, __ATOMIC_ACQUIRE);
}

static int IsClosed(void) {
  int result;
  pthread_mutex_lock(&stateMutex);
  result = closed;
  pthread_mutex_unlock(&stateMutex);
  return result;
}

static uint32_t PatternWord(uint32_t tag, uint32_t offset) {
  return tag ^ (offset * 2654435761u);
}

static void PutWord(unsigned char* data, uint32_t offset, uint32_t value) {
  memcpy(data + offset, &value, sizeof value);
}

static uint32_t GetWord(const unsigned char* data, uint32_t offset) {
  uint32_t value;
  memcpy(&value, data + offset, sizeof value);
  return value;
}

/* Makes `length` bytes of `data` (at least SOAK_HEADER) a checkable block:
 * the header, a word every SOAK_STRIDE bytes and the last word, which no
 * stride word overlaps. */
static void FillBlock(unsigned char* data, uint32_t length, uint32_t tag) {
  uint32_t offset;
  PutWord(data, 0, SOAK_MAGIC);
  PutWord(data, 4, length);
  PutWord(data, 8, config.systemID);
  PutWord(data, 12, tag);
  for (offset = SOAK_HEADER; offset + 8 <= length; offset += SOAK_STRIDE) {
    PutWord(data, offset, PatternWord(tag, offset));
  }
  if (length >= SOAK_HEADER + 4) {
    PutWord(data, length - 4, PatternWord(tag, length - 4));
  }
}

/* Whether a block that carries our header is whole; blocks without it
 * (the core's documents and log lines, texts) pass. */
static int CheckBlock(const void* block, uint32_t length, const char* where) {
  const unsigned char* data = (const unsigned char*)block;
  uint32_t offset;
  uint32_t tag;
  if (data == NULL || length < SOAK_HEADER) return 1;
  if (GetWord(data, 0) != SOAK_MAGIC) return 1;
  tag = GetWord(data, 12);
  if (GetWord(data, 4) != length) {
    Journal("Bad block %s at %p: length %u, header says %u", where, block,
            length, GetWord(data, 4));
    return 0;
  }
  for (offset = SOAK_HEADER; offset + 8 <= length; offset += SOAK_STRIDE) {
    if (GetWord(data, offset) != PatternWord(tag, offset)) {
      Journal("Bad block %s at %p from 0x%08x: word at %u of %u is 0x%08x",
              where, block, GetWord(data, 8), offset, length,
              GetWord(data, offset));
      return 0;
    }
  }
  if (length >= SOAK_HEADER + 4 &&
      GetWord(data, length - 4) != PatternWord(tag, length - 4)) {
    Journal("Bad block %s at %p from 0x%08x: last word of %u is 0x%08x", where,
            block, GetWord(data, 8), length, GetWord(data, length - 4));
    return 0;
  }
  return 1;
}

static _EventParmsIn MakeEvent(uint32_t providerID, uint32_t eventType,
                               uint32_t category, void* data, uint32_t length) {
  _EventParmsIn in;
  memset(&in, 0, sizeof in);
  in.size = sizeof in;
  in.version = 1;
  in.providerID = providerID;
  in.eventType = eventType;
  in.category = category;
  in.data = data;
  in.length = length;
  return in;
}

/* Hands `in` to the core; the result it answered, or `unset` when the
 * core left the word alone. */
static int32_t RaiseEvent(_EventParmsIn* in, int32_t unset) {
  _EventParmsOut out;
  memset(&out, 0, sizeof out);
  out.size = sizeof out;
  out.version = 1;
  out.result = unset;
  eventFunction(in, &out);
  return out.result;
}

static void Release(void* block) {
  _EventParmsIn in = MakeEvent(config.systemID, EVT_RELEASE, 0, block, 0);
  RaiseEvent(&in, 0);
}

/* Hands a malloc'd copy of `text` to the supervisor; the core owns it
 * from then on, whatever it answers. */
static void SendToSupervisor(const char* text, uint32_t length) {
  char* copy = (char*)malloc(length);
  _EventParmsIn in;
  if (copy == NULL) return;
  memcpy(copy, text, length);
  in = MakeEvent(config.systemID, EVT_SUPERVISOR, 0, copy, length);
  Count(kSupervisor);
  if (RaiseEvent(&in, EVR_ACCEPTED) != EVR_ACCEPTED) Count(kSupervisorRefused);
}

/* Keeps a delivered block if chance says so and there is room; true when
 * the caller must answer retain. */
static int MaybeKeep(void* block, uint32_t length) {
  int kept = 0;
  if (block == NULL || config.retainOneIn == 0 ||
      SharedBelow(config.retainOneIn) != 0) {
    return 0;
  }
  pthread_mutex_lock(&heldMutex);
  if (held != NULL && heldCount < config.maxHeld && !IsStopping()) {
    held[heldCount].block = block;
    held[heldCount].length = length;
    held[heldCount].dueMs =
        NowMs() + (long long)SharedBelow((uint32_t)config.holdMaxMs + 1);
    ++heldCount;
    if ((unsigned long)heldCount > CounterValue(kMaxHeld)) {
      __atomic_store_n(&counters[kMaxHeld], (unsigned long)heldCount,
                       __ATOMIC_RELAXED);
    }
    kept = 1;
  }
  pthread_mutex_unlock(&heldMutex);
  if (kept) Count(kRetained);
  return kept;
}

/* Gives up the kept blocks that are due (all of them with `all`); the
 * event function is never called under heldMutex. */
static void ReleaseDue(int all, int counter) {
  Held due[64];
  int n;
  int i;
  do {
    const long long now = NowMs();
    n = 0;
    pthread_mutex_lock(&heldMutex);
    for (i = 0; i < heldCount && n < 64;) {
      if (all || held[i].dueMs <= now) {
        due[n++] = held[i];
        held[i] = held[--heldCount];
      } else {
        ++i;
      }
    }
    pthread_mutex_unlock(&heldMutex);
    for (i = 0; i < n; ++i) {
      if (!CheckBlock(due[i].block, due[i].length, "at release")) {
        Count(kBadData);
      }
      Release(due[i].block);
      Count(kReleased);
      if (counter >= 0) Count(counter);
    }
  } while (n == 64);
}

static void* ReleaserMain(void* unused) {
  (void)unused;
  while (!IsStopping()) {
    ReleaseDue(0, -1);
    SleepUs(5000);
  }
  return NULL;
}

/* A block of our own kind, in `buffer`, of a random length. */
static uint32_t RandomBlock(uint32_t* random, unsigned char* buffer,
                            uint32_t least, uint32_t most) {
  const uint32_t length = least + Below(random, most - least + 1);
  FillBlock(buffer, length, Next(random));
  return length;
}

/* One producer thread's share of a kind of event, per second. */
typedef struct Kind {
  double rate;
  void (*raise)(int thread, uint32_t* random, unsigned char* buffer,
                long* frames);
} Kind;

static void RaiseFrame(int thread, uint32_t* random, unsigned char* buffer,
                       long* frames) {
  const uint32_t length =
      RandomBlock(random, buffer, config.frameMin, config.frameMax);
  _EventParmsIn in =
      MakeEvent(config.systemID, EVT_CLASS_0, CAT_VIDEO_FRAME, buffer, length);
  (void)thread;
  in.payload.fields.keyFrame = (uint8_t)(*frames % 25 == 0);
  ++*frames;
  Count(kFrames);
  if (RaiseEvent(&in, -100) == EVR_ACCEPTED) Count(kFramesAccepted);
}

static void RaiseSmall(int thread, uint32_t* random, unsigned char* buffer,
                       long* frames) {
  /* Class 5 is left out: its mask is the close-order key. 0x0201 and
   * 0x2002 are ordinary events, not a release or a supervisor record. */
  static const uint32_t kTypes[] = {EVT_CLASS_0, EVT_CLASS_1,
                                    EVT_CLASS_2, EVT_CLASS_3,
                                    EVT_CLASS_4, EVT_CLASS_7,
                                    EVT_CLASS_8, 0x0201u,
                                    0x2002u,     EVT_CLASS_1 | EVT_CLASS_4};
  const uint32_t type = kTypes[Below(random, sizeof kTypes / sizeof *kTypes)];
  _EventParmsIn in =
      MakeEvent(config.systemID, type, Next(random) & 0x00FFFFFFu, NULL, 0);
  (void)thread;
  (void)frames;
  if (Below(random, 4) != 0) {
    in.length = RandomBlock(random, buffer, SOAK_HEADER, 512);
    in.data = buffer;
  }
  Count(kEvents);
  if (RaiseEvent(&in, -100) == EVR_ACCEPTED) Count(kEventsAccepted);
}

static void RaiseLog(int thread, uint32_t* random, unsigned char* buffer,
                     long* frames) {
  /* Never 100: that level also goes to the system log. */
  static const int kLevels[] = {0, 10, 25, 49, 50, 74, 75, 99};
  char text[160];
  const int level = kLevels[Below(random, 8)];
  int n;
  _EventParmsIn in;
  (void)buffer;
  (void)frames;
  n = snprintf(text, sizeof text, "soak 0x%08x thread %d message at %d",
               config.systemID, thread, level);
  in = MakeEvent(config.systemID, EVT_LOG, CAT_VIDEO_FRAME | CAT_LOG_MESSAGE,
                 text, (uint32_t)n + 1);
  in.payload.fields.logLevel = level;
  Count(kLogs);
  RaiseEvent(&in, 0);
}

static void RaiseQuery(int thread, uint32_t* random, unsigned char* buffer,
                       long* frames) {
  _EventParmsIn in =
      MakeEvent(config.systemID, EVT_LOG, CAT_LEVEL_QUERY, NULL, 0);
  const int32_t level = RaiseEvent(&in, -100);
  (void)thread;
  (void)random;
  (void)buffer;
  (void)frames;
  Count(kQueries);
  if (level < -1 || level > 100) {
    Count(kBadQueries);
    Journal("Level query answered %d", level);
  }
}

/* The contexts of one producer thread: its log slot and thread number in
 * the high bits, so that no two threads share one. */
static uint32_t ContextOf(int thread, uint32_t* random) {
  return (LogIndexOf(config.systemID) << 8) | ((uint32_t)thread << 4) |
         (Below(random, 8) + 1);
}

static void RaiseBroadcast(int thread, uint32_t* random, unsigned char* buffer,
                           long* frames) {
  const uint32_t length = RandomBlock(random, buffer, SOAK_HEADER, 1024);
  _EventParmsIn in =
      MakeEvent(0, EVT_CLASS_3, Next(random) & 0x000FFFFFu, buffer, length);
  (void)frames;
  in.context = ContextOf(thread, random);
  Count(kBroadcasts);
  RaiseEvent(&in, -100);
}

static void RaiseContextClose(int thread, uint32_t* random,
                              unsigned char* buffer, long* frames) {
  _EventParmsIn in = MakeEvent(0, EVT_CLOSE_CONTEXT, 0, NULL, 0);
  (void)buffer;
  (void)frames;
  in.context = ContextOf(thread, random);
  Count(kContextCloses);
  RaiseEvent(&in, -100);
}

static void RaiseSupervisor(int thread, uint32_t* random, unsigned char* buffer,
                            long* frames) {
  char text[96];
  const int n = snprintf(text, sizeof text, "soak 0x%08x thread %d record %u",
                         config.systemID, thread, Next(random) % 1000000u);
  (void)buffer;
  (void)frames;
  SendToSupervisor(text, (uint32_t)n);
}

typedef struct ThreadStart {
  int thread;
} ThreadStart;
static ThreadStart threadStarts[SOAK_MAX_THREADS];

/* One producer thread: one event every period, its kind drawn by the
 * kinds' rates, paced against the thread's start so that a slow call does
 * not lower the rate. */
static void* ProducerMain(void* argument) {
  const int thread = ((const ThreadStart*)argument)->thread;
  const Kind kinds[] = {{config.frameRate, RaiseFrame},
                        {config.eventRate, RaiseSmall},
                        {config.logRate, RaiseLog},
                        {config.queryRate, RaiseQuery},
                        {config.broadcastRate, RaiseBroadcast},
                        {config.closeRate, RaiseContextClose},
                        {config.supervisorRate, RaiseSupervisor}};
  const int kindCount = (int)(sizeof kinds / sizeof *kinds);
  uint32_t random =
      config.seed ^ config.systemID ^ (0x9E3779B9u * (uint32_t)(thread + 1));
  unsigned char* buffer = (unsigned char*)calloc(1, config.frameMax);
  double total = 0;
  long long period;
  long long next;
  long frames = 0;
  int i;
  for (i = 0; i < kindCount; ++i) total += kinds[i].rate;
  if (buffer == NULL || total <= 0) {
    free(buffer);
    return NULL;
  }
  if (random == 0) random = 1;
  period = (long long)(1e6 / total);
  next = NowUs();
  while (!IsStopping()) {
    double pick = (double)Next(&random) / 4294967296.0 * total;
    for (i = 0; i < kindCount - 1 && pick >= kinds[i].rate; ++i) {
      pick -= kinds[i].rate;
    }
    kinds[i].raise(thread, &random, buffer, &frames);
    next += period;
    SleepUs(next - NowUs());
  }
  free(buffer);
  return NULL;
}

static double Rate(const char* text) { return strtod(text, NULL); }

static void ReadConfig(const char* library) {
  char path[4200];
  char key[64];
  char value[256];
  char line[512];
  FILE* file;
  memset(&config, 0, sizeof config);
  config.role = kSubscriber;
  config.logLevel = 50;
  config.seed = 1;
  config.threads = 4;
  config.frameRate = 25;
  config.frameMin = 4096;
  config.frameMax = 65536;
  config.eventRate = 50;
  config.logRate = 1;
  config.queryRate = 2;
  config.broadcastRate = 0.5;
  config.closeRate = 0.25;
  config.supervisorRate = 0.5;
  config.retainOneIn = 8;
  config.holdMaxMs = 2000;
  config.maxHeld = 512;
  config.readRaiseOneIn = 2;
  snprintf(path, sizeof path, "%s.conf", library);
  file = fopen(path, "r");
  if (file == NULL) return;
  while (fgets(line, sizeof line, file) != NULL) {
    if (sscanf(line, "%63s %255s", key, value) != 2) continue;
    if (strcmp(key, "role") == 0) {
      config.role = strcmp(value, "producer") == 0 ? kProducer : kSubscriber;
    } else if (strcmp(key, "systemID") == 0) {
      config.systemID = (uint32_t)strtoul(value, NULL, 0);
    } else if (strcmp(key, "logLevel") == 0) {
      config.logLevel = (int)strtol(value, NULL, 0);
    } else if (strcmp(key, "seed") == 0) {
      config.seed = (uint32_t)strtoul(value, NULL, 0);
    } else if (strcmp(key, "threads") == 0) {
      config.threads = (int)strtol(value, NULL, 0);
    } else if (strcmp(key, "frameRate") == 0) {
      config.frameRate = Rate(value);
    } else if (strcmp(key, "frameMin") == 0) {
      config.frameMin = (uint32_t)strtoul(value, NULL, 0);
    } else if (strcmp(key, "frameMax") == 0) {
      config.frameMax = (uint32_t)strtoul(value, NULL, 0);
    } else if (strcmp(key, "eventRate") == 0) {
      config.eventRate = Rate(value);
    } else if (strcmp(key, "logRate") == 0) {
      config.logRate = Rate(value);
    } else if (strcmp(key, "queryRate") == 0) {
      config.queryRate = Rate(value);
    } else if (strcmp(key, "broadcastRate") == 0) {
      config.broadcastRate = Rate(value);
    } else if (strcmp(key, "closeRate") == 0) {
      config.closeRate = Rate(value);
    } else if (strcmp(key, "supervisorRate") == 0) {
      config.supervisorRate = Rate(value);
    } else if (strcmp(key, "retainOneIn") == 0) {
      config.retainOneIn = (uint32_t)strtoul(value, NULL, 0);
    } else if (strcmp(key, "holdMaxMs") == 0) {
      config.holdMaxMs = (int)strtol(value, NULL, 0);
    } else if (strcmp(key, "maxHeld") == 0) {
      config.maxHeld = (int)strtol(value, NULL, 0);
    } else if (strcmp(key, "readRaiseOneIn") == 0) {
      config.readRaiseOneIn = (uint32_t)strtoul(value, NULL, 0);
    }
  }
  fclose(file);
  /* The buffers hold at least a header and the largest block besides
   * frames (a 1 KiB broadcast). */
  if (config.threads < 0) config.threads = 0;
  if (config.threads > SOAK_MAX_THREADS) config.threads = SOAK_MAX_THREADS;
  if (config.frameMax < 1024) config.frameMax = 1024;
  if (config.frameMin < SOAK_HEADER) config.frameMin = SOAK_HEADER;
  if (config.frameMin > config.frameMax) config.frameMin = config.frameMax;
  if (config.maxHeld < 0) config.maxHeld = 0;
  if (config.holdMaxMs < 0) config.holdMaxMs = 0;
}

static void WriteStats(void) {
  char path[4200];
  FILE* file;
  int i;
  snprintf(path, sizeof path, "%s.stats", libraryPath);
  file = fopen(path, "w");
  if (file == NULL) return;
  fprintf(file, "role %s\nsystemID 0x%08x\n",
          config.role == kProducer ? "producer" : "subscriber",
          config.systemID);
  for (i = 0; i < kCounterCount; ++i) {
    fprintf(file, "%s %lu\n", kCounterNames[i], CounterValue(i));
  }
  fclose(file);
}

int Load(void* inRecord, void* outRecord) {
  _LoadParmsIn* in = (_LoadParmsIn*)inRecord;
  _LoadParmsOut* out = (_LoadParmsOut*)outRecord;
  Dl_info self;
  int i;
  if (dladdr((void*)&Journal, &self) == 0 || self.dli_fname == NULL) return -1;
  snprintf(libraryPath, sizeof libraryPath, "%s", self.dli_fname);
  ReadConfig(self.dli_fname);
  eventFunction = in->pluginEvent;
  sharedRandom = config.seed ^ config.systemID ^ 0x5A5A5A5Au;
  if (sharedRandom == 0) sharedRandom = 1;
  out->systemID = config.systemID;
  out->logLevel = config.logLevel;
  if (config.role == kProducer) {
    /* Producers close first: their threads raise the broadcasts that
     * start reads in the subscribers. */
    out->subscriptionMasks[5] = 0xFFFFFFFFu;
    return 0;
  }
  for (i = 0; i < 9; ++i) out->subscriptionMasks[i] = 0xFFFFFFFFu;
  out->subscriptionMasks[5] = 0;
  out->startAsyncReader = 1;
  out->acceptsWrite = 1;
  held = (Held*)calloc((size_t)config.maxHeld + 1, sizeof *held);
  if (held == NULL) out->errorCode = 1;
  return 0;
}

int Open(void* inRecord, void* outRecord) {
  int i;
  (void)inRecord;
  (void)outRecord;
  if (config.role == kSubscriber) {
    releaserStarted = pthread_create(&releaser, NULL, ReleaserMain, NULL) == 0;
    return releaserStarted ? 0 : 1;
  }
  for (i = 0; i < config.threads; ++i) {
    threadStarts[i].thread = i;
    if (pthread_create(&threads[threadCount], NULL, ProducerMain,
                       &threadStarts[i]) != 0) {
      Journal("Thread %d could not start", i);
      return 1;
    }
    ++threadCount;
  }
  return 0;
}

int Close(void* inRecord, void* outRecord) {
  int i;
  (void)inRecord;
  (void)outRecord;
  __atomic_store_n(&stopping, 1, __ATOMIC_RELEASE);
  for (i = 0; i < threadCount; ++i) pthread_join(threads[i], NULL);
  threadCount = 0;
  if (releaserStarted) pthread_join(releaser, NULL);
  releaserStarted = 0;
  /* Nothing is delivered once the core closes us: every block still kept
   * goes back now. */
  if (held != NULL) ReleaseDue(1, kReleasedAtClose);
  pthread_mutex_lock(&stateMutex);
  closed = 1;
  pthread_cond_broadcast(&stateChanged);
  pthread_mutex_unlock(&stateMutex);
  return 0;
}

int Unload(void* inRecord, void* outRecord) {
  (void)inRecord;
  (void)outRecord;
  WriteStats();
  free(held);
  held = NULL;
  return 0;
}

/* Raises up to three events with the read's context, as a reader that
 * answers a broadcast does; each waits in the core until the one before
 * it has been released. */
static void RaiseInContext(uint32_t context) {
  unsigned char buffer[512];
  const uint32_t count = 1 + SharedBelow(3);
  uint32_t n;
  uint32_t random = 1 + SharedBelow(0xFFFFFFF0u);
  for (n = 0; n < count && !IsStopping(); ++n) {
    const uint32_t length = RandomBlock(&random, buffer, SOAK_HEADER, 512);
    _EventParmsIn in =
        MakeEvent(config.systemID, EVT_CLASS_4, 0x40u, buffer, length);
    int32_t result;
    in.context = context;
    Count(kReadRaised);
    result = RaiseEvent(&in, -100);
    if (result == EVR_ACCEPTED) {
      Count(kReadAccepted);
    } else {
      Count(kReadRefused);
    }
  }
}

int Read(void* inRecord, void* outRecord) {
  _ReadParmsIn* in = (_ReadParmsIn*)inRecord;
  (void)outRecord;
  if (in->context == 0 && in->data == NULL) {
    /* The reader thread: it has nothing to read and stays until Close. */
    pthread_mutex_lock(&stateMutex);
    while (!closed) pthread_cond_wait(&stateChanged, &stateMutex);
    pthread_mutex_unlock(&stateMutex);
    return 0;
  }
  Count(kReads);
  if (!CheckBlock(in->data, in->length, "in a context read")) Count(kBadData);
  if (IsClosed()) {
    Count(kLateCalls);
    return 0;
  }
  if (in->context != 0 && config.readRaiseOneIn != 0 &&
      SharedBelow(config.readRaiseOneIn) == 0) {
    RaiseInContext(in->context);
  }
  return 0;
}

int Write(void* inRecord, void* outRecord) {
  _WriteParmsIn* in = (_WriteParmsIn*)inRecord;
  _WriteParmsOut* out = (_WriteParmsOut*)outRecord;
  Count(kWrites);
  if (!CheckBlock(in->data, in->length, "in Write")) Count(kBadData);
  if (in->eventType == EVT_LOG && (in->category & CAT_LOG_MESSAGE) != 0 &&
      (in->data == NULL || in->length == 0 ||
       ((const char*)in->data)[in->length - 1] != '\0')) {
    Journal("Log message from 0x%08x without its terminator (length %u)",
            in->providerID, in->length);
    Count(kBadData);
  }
  out->retain = (uint32_t)MaybeKeep(in->data, in->length);
  return 0;
}

/* A supervisor packet: header (length, target, type, opaque), payload. */
static void HandlePacket(const unsigned char* packet, uint32_t length) {
  char text[512];
  uint32_t type;
  uint32_t payload;
  int n;
  if (packet == NULL || length < 16 || GetWord(packet, 0) != length) {
    Journal("Packet of %u bytes with a bad header", length);
    Count(kBadData);
    return;
  }
  Count(kPackets);
  type = GetWord(packet, 8);
  payload = length - 16;
  if (type == SOAK_PACKET_ECHO) {
    n = snprintf(text, sizeof text, "echo 0x%08x %.*s", config.systemID,
                 (int)(payload < 400 ? payload : 400),
                 (const char*)packet + 16);
    Count(kEchoes);
    SendToSupervisor(text, (uint32_t)n);
  } else if (type == SOAK_PACKET_DELTA && payload > 0) {
    /* The core copies the document before the call returns. */
    _EventParmsIn in = MakeEvent(config.systemID, EVT_CONFIG, CAT_XML_DOCUMENT,
                                 (void*)(packet + 16), payload);
    Count(kDeltas);
    RaiseEvent(&in, -100);
  }
}

int IOCTL(void* inRecord, void* outRecord) {
  _IoctlParmsIn* in = (_IoctlParmsIn*)inRecord;
  _IoctlParmsOut* out = (_IoctlParmsOut*)outRecord;
  if (in->code == IOCTL_IPC_PACKET) {
    HandlePacket((const unsigned char*)in->payload.data, in->payload.length);
  } else if (in->code == IOCTL_UPDATE_CONFIG) {
    Count(kConfigs);
    if (in->payload.data != NULL && in->payload.length > 0 &&
        ((const char*)in->payload.data)[0] != '<') {
      Journal("Configuration document of %u bytes not starting with <",
              in->payload.length);
      Count(kBadData);
    }
    if (config.role == kSubscriber) {
      out->retain = (uint32_t)MaybeKeep(in->payload.data, in->payload.length);
    }
  }
  return 0;
}
