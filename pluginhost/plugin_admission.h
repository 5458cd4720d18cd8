#pragma once

// What the core makes of a mapped library at load time, as pure functions
// of what the library showed: the line the core logs, at which level, and
// whether the library joins the plugin table. The core's load sequence and
// plugin-inspect both decide here, so the tool can never tell a plugin
// author something the core does not do.

#include <cstdint>
#include <string>

namespace dvr {

struct AdmissionVerdict {
  bool admitted = false;
  int32_t level = 0;    // of `message`
  std::string message;  // the core's line; empty when admitted
};

// A library that exports no Load.
AdmissionVerdict MissingLoadVerdict(const std::string& filename);

// Load's own outcome: its return status and the errorCode it set.
AdmissionVerdict LoadVerdict(const std::string& filename, int status,
                             int32_t errorCode);

// The identifier Load gave; `taken` when a plugin loaded earlier, or the
// core itself (CORE_PROVIDER_ID), already has it.
AdmissionVerdict IdentifierVerdict(const std::string& filename,
                                   uint32_t systemID, bool taken);

// Whether the level Load declared becomes the plugin's default level (and
// its level, unless one was saved for it): only a plugin with a level slot
// and a declared level from -1 to 100 other than 0.
bool AdoptsDeclaredLevel(uint32_t systemID, int32_t level);

}  // namespace dvr
