/*
 * Libraries that misbehave where plugin-inspect cannot watch through the
 * entry points, each built with one cue:
 *
 * HOSTILE_CONSTRUCTOR_CRASH: a constructor that faults while the library
 * is being mapped, before any entry point can be looked up.
 *
 * HOSTILE_LINGERING_THREAD: Load starts a thread that outlives Unload.
 * When the library is unmapped or the process runs its exit handlers, the
 * thread faults, as a thread does whose code has been unmapped under it.
 */
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>

#include "plugin_abi.h"

/* A page that may not be touched, not null: the sanitizer builds would
 * catch a null store before it faults. */
static void Fault(void) {
  volatile int* nowhere = (volatile int*)mmap(
      NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *nowhere = 1;
}

#ifdef HOSTILE_CONSTRUCTOR_CRASH
__attribute__((constructor)) static void CrashWhileMapped(void) { Fault(); }
#endif

#ifdef HOSTILE_LINGERING_THREAD
static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int going;
static int started;
static pthread_t lingering;

static void* Linger(void* unused) {
  (void)unused;
  pthread_mutex_lock(&mutex);
  while (!going) pthread_cond_wait(&changed, &mutex);
  pthread_mutex_unlock(&mutex);
  Fault();
  return NULL;
}

__attribute__((destructor)) static void Going(void) {
  if (!started) return;
  pthread_mutex_lock(&mutex);
  going = 1;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&mutex);
  /* The fault ends the process before this returns. */
  pthread_join(lingering, NULL);
}
#endif

int Load(void* inRecord, void* outRecord) {
  _LoadParmsOut* out = (_LoadParmsOut*)outRecord;
  (void)inRecord;
  out->systemID = 0x00C20000u;
#ifdef HOSTILE_LINGERING_THREAD
  if (pthread_create(&lingering, NULL, Linger, NULL) != 0) return 1;
  started = 1;
#endif
  return 0;
}

int Unload(void* inRecord, void* outRecord) {
  (void)inRecord;
  (void)outRecord;
  return 0;
}
