/*
 * A plugin that breaks the one rule of EVT_SUPERVISOR: its Open hands the
 * core a static buffer instead of one from malloc, so that the core's free
 * after sending it fails in the allocator. systemID 0x00c50000.
 */
#include <string.h>

#include "plugin_abi.h"

static PluginEventFunction eventFunction;
static char handOver[] = "not from malloc";

int Load(void* inRecord, void* outRecord) {
  _LoadParmsIn* in = (_LoadParmsIn*)inRecord;
  _LoadParmsOut* out = (_LoadParmsOut*)outRecord;
  eventFunction = in->pluginEvent;
  out->systemID = 0x00c50000u;
  return 0;
}

int Unload(void* inRecord, void* outRecord) {
  (void)inRecord;
  (void)outRecord;
  return 0;
}

int Open(void* inRecord, void* outRecord) {
  _EventParmsIn event;
  _EventParmsOut result;
  (void)inRecord;
  (void)outRecord;
  memset(&event, 0, sizeof event);
  event.size = sizeof event;
  event.version = 1;
  event.providerID = 0x00c50000u;
  event.eventType = EVT_SUPERVISOR;
  event.data = handOver;
  event.length = (uint32_t)(sizeof handOver - 1);
  memset(&result, 0, sizeof result);
  result.size = sizeof result;
  result.version = 1;
  eventFunction(&event, &result);
  return 0;
}

int Close(void* inRecord, void* outRecord) {
  (void)inRecord;
  (void)outRecord;
  return 0;
}
