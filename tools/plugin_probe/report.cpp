/*
 * Prints the inspection of one plugin library as titled plain-text sections on the stream the
 * caller passes in. How far the inspection got decides what appears: an unmapped library ends the
 * head with its own verdict, a Load that was not called leaves a single line, and the declarations
 * and the Unload section need a Load that succeeded. Nothing is kept between the parts, so each
 * must be printed after the state it shows has been filled in. Load and Unload share one event
 * printer, which lists the events kept and counts the rest.
 */
#include "report.h"

#include <string>

#include "log/level_table.h"

namespace dvr::inspect {
namespace {

// What the core makes of a class bit besides selecting its mask.
const char* ClassNote(std::size_t index) {
  // Chosen by the mask's place in subscriptionMasks, not by the bit's value. A class with nothing
  // to add gives "" rather than null, since the caller builds a std::string from it.
  switch (index) {
    case 0:
      return "video frames";
    case 2:
      return "the core's memory status";
    case 5:
      return "also the close-order key";
    case 6:
      return "EVT_LOG";
    default:
      return "";
  }
}

const char* YesNo(bool yes) { return yes ? "yes" : "no"; }

void Section(std::FILE* stream, const char* title) {
  std::fprintf(stream, "\n%s\n", title);
}

void PrintEvents(std::FILE* stream, const char* phase,
                 const RaisedEvents& events) {
  std::fprintf(stream, "\nEvents raised during %s: %zu\n", phase, events.total);
  std::size_t number = 0;
  for (const RaisedEvent& event : events.kept) {
    std::fprintf(stream, "  %zu. %s\n", ++number, EventKind(event).c_str());
    std::fprintf(stream, "     type 0x%04X (%s), provider 0x%08X",
                 event.eventType,
                 EventTypeWords(event.eventType, event.providerID).c_str(),
                 event.providerID);
    if (event.context != 0) std::fprintf(stream, ", context %u", event.context);
    std::fprintf(stream, "\n     category 0x%08X (%s)\n", event.category,
                 CategoryWords(event.category, false).c_str());
    // Length and pointer are reported apart, as a plugin can pass a length with a null pointer.
    // With a pointer the preview can still be empty, for instance for a short buffer of zeros.
    if (!event.hasData) {
      std::fprintf(stream, "     length %u, no data\n", event.length);
    } else {
      std::fprintf(stream, "     length %u, data \"%s\"\n", event.length,
                   event.preview.c_str());
    }
    // An unanswered event still holds the default result 0, which would read like a real answer.
    // Release events and those the level filter stops take the other branch.
    if (event.answered) {
      std::fprintf(stream, "     answer: result %d, %s\n", event.result,
                   event.disposition.c_str());
    } else {
      std::fprintf(stream, "     answer: result left as it was, %s\n",
                   event.disposition.c_str());
    }
  }
  // With the limit of 64, a plugin that raises 70 events gets 64 listed and "... and 6 more, not
  // kept".
  if (events.total > events.kept.size()) {
    std::fprintf(stream, "  ... and %zu more, not kept\n",
                 events.total - events.kept.size());
  }
}

void PrintDeclarations(std::FILE* stream, const _LoadParmsOut& out) {
  const uint32_t index = LogIndexOf(out.systemID);
  Section(stream, "Identifier and log level");
  std::fprintf(stream, "  systemID             0x%08X\n", out.systemID);
  std::fprintf(stream, "  logIndex             %u (%s)\n", index,
               index < kLevelSlots ? "bits 16 to 27, its log level slot"
                                   : "bits 16 to 27; no log level slot");
  if (out.logLevel == 0) {
    std::fprintf(stream, "  logLevel             0 (states none)\n");
  } else {
    std::fprintf(stream, "  logLevel             %d\n", out.logLevel);
  }

  Section(stream, "Threads and writes");
  std::fprintf(stream, "  provideWorkerThread  %s\n",
               YesNo(out.provideWorkerThread != 0));
  std::fprintf(stream, "  startAsyncReader     %s\n",
               YesNo(out.startAsyncReader != 0));
  std::fprintf(stream, "  acceptsWrite         %s\n",
               YesNo(out.acceptsWrite != 0));

  Section(stream, "Subscription masks");
  // A single category bit outside the mask is enough for a no: mask 0x05 takes category 0x04 but
  // not 0x06.
  std::fprintf(stream,
               "  (an event matches a mask when its category, as the core "
               "folds it for Write or\n   for a broadcast, has no bit outside "
               "the mask)\n");
  const bool takesQueue = out.acceptsWrite != 0;
  const bool takesBroadcasts = out.startAsyncReader != 0;
  for (std::size_t i = 0; i < 9; ++i) {
    const uint32_t mask = out.subscriptionMasks[i];
    const std::string note = ClassNote(i);
    // The longest note takes 27 characters with its space and parentheses, so a width of 28 keeps
    // the mask column aligned. The temporary string behind c_str() lives until the call ends.
    std::fprintf(stream, "  mask %zu  class bit 0x%04X%-28s 0x%08X  %s\n", i,
                 ClassBitOf(i), note.empty() ? "" : (" (" + note + ")").c_str(),
                 mask, CategoryWords(mask, true).c_str());
    if (mask == 0) continue;
    for (const MaskProbe& probe :
         ProbesOf(i, out.subscriptionMasks, takesQueue, takesBroadcasts)) {
      std::fprintf(stream, "          %s: %s\n", probe.what.c_str(),
                   YesNo(probe.matches));
    }
  }
}

}  // namespace

void PrintHead(std::FILE* stream, const Inspection& inspection) {
  const PLUGININFO& plugin = inspection.plugin;
  std::fprintf(stream, "plugin-inspect: %s\n", plugin.Filename.c_str());

  Section(stream, "File");
  std::fprintf(stream, "  path                 %s\n", inspection.path.c_str());
  // Without a mapping there is no entry point to list and no Load to call, so the verdict comes
  // here, quoting the loader's text again inside the core's log line.
  if (!inspection.mapped) {
    std::fprintf(stream, "  mapped               no\n");
    std::fprintf(stream, "  loader               %s\n",
                 inspection.mapError.c_str());
    Section(stream, "Verdict");
    std::fprintf(stream,
                 "  the core cannot map this library and logs:\n"
                 "  Core: Failed to load plugin '%s': %s\n",
                 plugin.Filename.c_str(), inspection.mapError.c_str());
    return;
  }
  std::fprintf(stream,
               "  mapped               yes (RTLD_NOW | RTLD_LOCAL, as the "
               "core maps plugins)\n");

  Section(stream, "Entry points");
  for (std::size_t i = 0; i < 8; ++i) {
    std::fprintf(stream, "  %-20s %s\n", kEntryPointNames[i],
                 inspection.EntryPoint(i) != nullptr ? "present" : "missing");
  }
}

void PrintLoad(std::FILE* stream, const Inspection& inspection) {
  const PLUGININFO& plugin = inspection.plugin;
  Section(stream, "Load");
  if (!inspection.loadCalled) {
    std::fprintf(stream, "  not exported: not called\n");
    return;
  }
  // Both values must be 0 for success: status 0 with errorCode 5 is shown as failed.
  std::fprintf(stream, "  status               %d\n", inspection.loadStatus);
  std::fprintf(stream, "  errorCode            %d\n", plugin.loadOut.errorCode);
  std::fprintf(stream, "  took                 %lld ms\n",
               static_cast<long long>(plugin.LoadTimeMs));
  std::fprintf(stream, "  result               %s\n",
               inspection.LoadSucceeded() ? "succeeded" : "failed");
  PrintEvents(stream, "Load", inspection.loadEvents);
  // A failed Load may have left its record half filled, so only its events are shown, not its
  // declarations.
  if (inspection.LoadSucceeded()) PrintDeclarations(stream, plugin.loadOut);
}

void PrintUnload(std::FILE* stream, const Inspection& inspection) {
  // Past this check, the one reason RunUnload has for not calling is a missing entry point.
  if (!inspection.LoadSucceeded()) return;
  Section(stream, "Unload");
  if (!inspection.unloadCalled) {
    std::fprintf(stream, "  not exported: not called\n");
    return;
  }
  std::fprintf(stream, "  status               %d\n", inspection.unloadStatus);
  std::fprintf(stream, "  errorCode            %d\n",
               inspection.unloadOut.errorCode);
  PrintEvents(stream, "Unload", inspection.unloadEvents);
}

void PrintFindings(std::FILE* stream, const Findings& findings) {
  Section(stream, "Findings");
  if (findings.warnings.empty() && findings.notes.empty()) {
    std::fprintf(stream, "  nothing to report\n");
  }
  for (const std::string& warning : findings.warnings) {
    std::fprintf(stream, "warning: %s\n", warning.c_str());
  }
  for (const std::string& note : findings.notes) {
    std::fprintf(stream, "note: %s\n", note.c_str());
  }

  Section(stream, "Verdict");
  // A verdict text that is set replaces the sentence built from refused and coreMessage.
  if (!findings.verdict.empty()) {
    std::fprintf(stream, "  %s\n", findings.verdict.c_str());
    return;
  }
  std::fprintf(stream, "  the core %s this plugin and logs:\n  %s\n",
               findings.refused ? "refuses" : "loads",
               findings.coreMessage.c_str());
}

}  // namespace dvr::inspect
