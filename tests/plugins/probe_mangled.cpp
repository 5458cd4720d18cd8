// A plugin written in C++ whose author forgot extern "C": the entry points
// are exported under their mangled names (_Z4LoadPvS_, ...), so the core
// finds no Load. With MANGLED_UNLOAD_ONLY, Load is declared right and only
// Unload is mangled.
#include "plugin_abi.h"

#ifdef MANGLED_UNLOAD_ONLY
extern "C" int Load(void* inRecord, void* outRecord);
#endif

int Load(void* inRecord, void* outRecord) {
  static_cast<void>(inRecord);
  static_cast<_LoadParmsOut*>(outRecord)->systemID = 0x00C30000u;
  return 0;
}

int Unload(void* inRecord, void* outRecord) {
  static_cast<void>(inRecord);
  static_cast<void>(outRecord);
  return 0;
}
