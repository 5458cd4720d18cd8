/*
 * Turns what was gathered from one plugin library into warnings, notes and the message the core
 * would log. Examine follows the core's own order: the Load entry, its result, the identifier,
 * then flags, masks and Unload. Whether the core refuses the plugin comes from the admission
 * verdict functions, and the texts here only explain it. A missing or failed Load ends the
 * examination, while a refused identifier does not. The other public functions put categories and
 * event types into words and try single subscription masks; they keep no state between calls.
 */
#include "findings.h"

#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <utility>

#include "log/level_table.h"
#include "pluginhost/plugin_admission.h"

namespace dvr::inspect {
namespace {

// Bit 24 marks a video frame as raised. A broadcast moves it down to bit 23 and the queue moves it
// up to bit 25, so a mask has to hold the moved bit. Bits 31 and 30 are the same pair for the top
// bit of a broadcast.
constexpr uint32_t kBit23 = 1u << 23;
constexpr uint32_t kBit24 = 1u << 24;
constexpr uint32_t kBit25 = 1u << 25;
constexpr uint32_t kBit30 = 1u << 30;
constexpr uint32_t kBit31 = 1u << 31;

// The category of the core's own log messages and XML documents.
constexpr uint32_t kCoreLogCategory = CAT_VIDEO_FRAME | CAT_LOG_MESSAGE;
constexpr uint32_t kCoreDocumentCategory = CAT_VIDEO_FRAME | CAT_XML_DOCUMENT;

// Declared apart from its definition to carry the attribute, which lets the compiler check the
// arguments against the format string.
std::string Format(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring call uses up args, so the writing call needs a copy taken before it.
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // A failed or empty measurement gives an empty text. Otherwise the string gets exactly n
  // characters, and the size plus one below lets vsnprintf put its final zero on the string's own
  // terminator.
  std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

struct NamedBit {
  uint32_t bit;
  const char* name;
};

std::string Join(const std::vector<std::string>& parts, const char* glue) {
  std::string text;
  for (const std::string& part : parts) {
    // Glue is added only once there is text, so the result never starts with it, and an empty list
    // gives an empty string.
    if (!text.empty()) text += glue;
    text += part;
  }
  return text;
}

// The words before the warning's own: "mask 0 (class bit 0x0001)".
std::string MaskName(std::size_t index) {
  return Format("mask %zu (class bit 0x%04X)", index, ClassBitOf(index));
}

// Entry points found only under C++ names, and what to do about it, as a
// sentence about `subject` ("It", "the library").
std::string MangledWords(
    const char* subject,
    const std::vector<std::pair<std::string, std::string>>& mangled) {
  std::vector<std::string> names;
  std::vector<std::string> symbols;
  for (const auto& [name, symbol] : mangled) {
    names.push_back(name);
    symbols.push_back(symbol);
  }
  // Needs at least one entry, as back() on an empty vector is undefined; both calls in Examine
  // test for that. Three names come out as "Load, Read and Write".
  std::string list = names.back();
  if (names.size() > 1) {
    names.pop_back();
    list = Join(names, ", ") + " and " + list;
  }
  return std::string(subject) + " exports " + list + " under C++ names (" +
         Join(symbols, ", ") + "): declare the entry points extern \"C\"";
}

// Outside plugins take log slots 0xC0 to 0xFE, whole, with no bit of
// their own in bits 0 to 15 or 28 to 31; the slots below are the server's.
constexpr uint32_t kFirstOutsideID = 0x00C00000u;
// Ends in FFFF so that slot 0xFE counts as inside the range with any stream bits; those bits have
// a warning of their own.
constexpr uint32_t kLastOutsideID = 0x00FEFFFFu;
constexpr uint32_t kStreamBits = 0x0000FFFFu;
constexpr const char* kChooseAnother =
    "Choose a systemID of your own from 0x00C10000 to 0x00FE0000";

// What is wrong with an identifier the core would take: a shipped
// plugin's, bits 0 to 15 set, or outside the range for outside plugins.
void IdentifierWarnings(const std::string& filename, uint32_t id,
                        std::vector<std::string>& warnings) {
  const uint32_t index = LogIndexOf(id);
  // Set as soon as the log slot belongs to a shipped plugin. It then holds back the range warning
  // at the end, since the clash has already been reported.
  bool shipped = false;
  for (const ShippedPlugin& plugin : kShippedPlugins) {
    // Compares slots and not whole identifiers, because two different systemIDs in one slot clash
    // as well. The loop goes on after a hit, so each shipped plugin in that slot gets its own
    // warning.
    if (LogIndexOf(plugin.systemID) != index) continue;
    shipped = true;
    // The shipped plugin itself, inspected by its own name.
    if (filename == plugin.filename && id == plugin.systemID) return;
    if (id == plugin.systemID) {
      warnings.push_back(Format(
          "systemID 0x%08X is the one the sample plugin %s declares: where "
          "both are installed, the core loads the one first in load order "
          "and refuses the other with \"plugin %s ID 0x%08lX already "
          "loaded\" (without calling Unload). %s",
          id, plugin.filename, filename.c_str(), static_cast<unsigned long>(id),
          kChooseAnother));
    } else {
      warnings.push_back(Format(
          "logIndex 0x%02X (bits 16 to 27 of the systemID) is the log slot "
          "of the sample plugin %s (systemID 0x%08X): where both are "
          "installed they share one log level slot, and supervisor packets "
          "for it reach only the one first in load order. %s",
          index, plugin.filename, plugin.systemID, kChooseAnother));
    }
  }
  // For example, 0x00C10003 is reported with stream bits 0x0003 and the advice to declare
  // 0x00C10000.
  if ((id & kStreamBits) != 0) {
    warnings.push_back(Format(
        "systemID 0x%08X has bits 0 to 15 set (0x%04X). A plugin with "
        "several streams gives each stream its own providerID in those bits, "
        "which is right, but the plugin's own systemID should have them "
        "clear: declare 0x%08X",
        id, id & kStreamBits, id & ~kStreamBits));
  }
  // Comparing the whole identifier also catches bits 28 to 31: 0x10C10000 has log slot 0xC1 but
  // lies above the last outside identifier.
  if (!shipped && (id < kFirstOutsideID || id > kLastOutsideID)) {
    warnings.push_back(Format(
        "systemID 0x%08X is outside 0x00C00000 to 0x00FEFFFF, the range for "
        "plugins from outside the server (log slots 0xC0 to 0xFE); the slots "
        "below 0xC0 are left to the server's own plugins. Choose a systemID "
        "from 0x00C10000 to 0x00FE0000 (0x00C00000 is the example plugin's)",
        id));
  }
}

}  // namespace

// Gives the event class bit that subscription mask `index` stands for. The first eight are 1
// shifted by the index, but mask 8 goes with 0x0400 and not 0x0100, hence a table. An index past 8
// gives 0, a bit that no event type has.
uint32_t ClassBitOf(std::size_t index) {
  static const uint32_t kClassBits[9] = {0x0001u, 0x0002u, 0x0004u,
                                         0x0008u, 0x0010u, 0x0020u,
                                         0x0040u, 0x0080u, 0x0400u};
  return index < 9 ? kClassBits[index] : 0;
}

// With `folded` the bits are read as a subscription mask, which is compared after the move of bit
// 24, so bits 23 and 25 get names too. Without it they are the category as the plugin raised it.
std::string CategoryWords(uint32_t bits, bool folded) {
  static const NamedBit kRaised[] = {{CAT_LEVEL_QUERY, "level query"},
                                     {CAT_LOG_MESSAGE, "log message"},
                                     {CAT_XML_DOCUMENT, "XML document"},
                                     {CAT_VIDEO_FRAME, "video frame (bit 24)"}};
  static const NamedBit kFolded[] = {
      {CAT_LEVEL_QUERY, "level query"},
      {CAT_LOG_MESSAGE, "log message"},
      {CAT_XML_DOCUMENT, "XML document"},
      {CAT_BROADCAST_VIDEO_FRAME, "broadcast video frame (bit 23)"},
      {CAT_VIDEO_FRAME, "CAT_VIDEO_FRAME as raised (bit 24)"},
      {CAT_QUEUED_VIDEO_FRAME, "queued video frame (bit 25)"}};
  if (bits == 0) return folded ? "category 0 only" : "none";
  if (folded && bits == 0xFFFFFFFFu) return "any category";
  std::vector<std::string> words;
  // Holds the bits not named yet, so none is lost or told twice. Folded, 0x42000000 gives "queued
  // video frame (bit 25), bits 24-31: 0x40000000"; as raised, the same value has no name and is
  // shown whole in hex.
  uint32_t rest = bits;
  const NamedBit* names = folded ? kFolded : kRaised;
  const std::size_t count = folded ? std::size(kFolded) : std::size(kRaised);
  for (std::size_t i = 0; i < count; ++i) {
    if ((bits & names[i].bit) != 0) {
      words.push_back(names[i].name);
      rest &= ~names[i].bit;
    }
  }
  if ((rest & CAT_UNFOLDED_BITS) != 0) {
    words.push_back(Format("bits 0-23: 0x%08X", rest & CAT_UNFOLDED_BITS));
  }
  if ((rest & ~CAT_UNFOLDED_BITS) != 0) {
    words.push_back(Format("bits 24-31: 0x%08X", rest & ~CAT_UNFOLDED_BITS));
  }
  return Join(words, ", ");
}

std::string EventTypeWords(uint32_t eventType, uint32_t providerID) {
  // These types are compared as whole values before the split into bits. The close type counts
  // only with provider 0; from another provider the same number is read bit by bit.
  if (eventType == EVT_RELEASE) return "EVT_RELEASE";
  if (eventType == EVT_SUPERVISOR) return "EVT_SUPERVISOR";
  if (eventType == EVT_CLOSE_CONTEXT && providerID == 0) {
    return "EVT_CLOSE_CONTEXT";
  }
  std::vector<std::string> words;
  uint32_t rest = eventType;
  for (std::size_t i = 0; i < 9; ++i) {
    const uint32_t bit = ClassBitOf(i);
    if ((eventType & bit) == 0) continue;
    words.push_back(bit == EVT_LOG ? "EVT_LOG" : Format("class bit %zu", i));
    rest &= ~bit;
  }
  if ((eventType & EVT_CONFIG) != 0) {
    words.push_back("EVT_CONFIG");
    // Cleared once named, or it would show up again among the other bits.
    rest &= ~EVT_CONFIG;
  }
  if (rest != 0) words.push_back(Format("other bits 0x%X", rest));
  return words.empty() ? "no class bit" : Join(words, " | ");
}

// The first test that fits decides, so the order matters: whole types first, then provider 0,
// which marks read-context events, and only then combinations of class bit and category. A log
// event that also carries the video frame bit, as the core's own do, is thereby called a log
// message.
std::string EventKind(const RaisedEvent& event) {
  const uint32_t type = event.eventType;
  if (type == EVT_RELEASE) return "release of a data block";
  if (type == EVT_SUPERVISOR) return "data for the supervisor";
  if (event.providerID == 0) {
    return type == EVT_CLOSE_CONTEXT ? "close of a read context"
                                     : "read-context broadcast";
  }
  if ((type & EVT_LOG) != 0 && (event.category & CAT_LOG_MESSAGE) != 0) {
    return Format("log message, level %d", event.logLevel);
  }
  if ((type & EVT_LOG) != 0 && (event.category & CAT_LEVEL_QUERY) != 0) {
    return "log level query";
  }
  if ((type & EVT_CONFIG) != 0) return "configuration document";
  if ((type & EVT_CLASS_0) != 0 && (event.category & CAT_VIDEO_FRAME) != 0) {
    return event.keyFrame == 1 ? "video frame (key frame)" : "video frame";
  }
  // 0x04FF is all nine class bits together: 0x00FF for masks 0 to 7 and 0x0400 for mask 8.
  if ((type & 0x04FFu) == 0) return "event without a class bit";
  return "event";
}

// Tries typical events against the masks by moving the category bits as the delivery path would
// and then asking SubscriptionMatches. Only masks 0, 2 and 6 have such events; for the others the
// list is empty.
std::vector<MaskProbe> ProbesOf(std::size_t index, const uint32_t masks[9],
                                bool takesQueue, bool takesBroadcasts) {
  std::vector<MaskProbe> probes;
  const uint32_t classBit = ClassBitOf(index);
  const auto probe = [&](const char* what, uint32_t folded) {
    probes.push_back({what, SubscriptionMatches(masks, classBit, folded) != 0});
  };
  // Queue and broadcast are tried apart because one mask can serve the first and miss the second:
  // 0x02000000 holds the bit of a queued frame but not 0x00800000, that of a broadcast one.
  if (index == 0 && takesQueue) {
    probe("video frames (CAT_VIDEO_FRAME) through Write",
          FoldCategoryForQueue(CAT_VIDEO_FRAME));
  }
  if (index == 0 && takesBroadcasts) {
    probe("video frames (CAT_VIDEO_FRAME) in broadcasts",
          FoldCategoryForBroadcast(CAT_VIDEO_FRAME));
  }
  if (index == 2 && takesQueue) {
    probe("the core's memory status (0x01000010) through Write",
          FoldCategoryForQueue(kCoreDocumentCategory));
  }
  if (index == 6 && takesQueue) {
    probe("the core's log messages (0x01000002) through Write",
          FoldCategoryForQueue(kCoreLogCategory));
  }
  return probes;
}

std::vector<std::string> MaskWarnings(std::size_t index, uint32_t mask,
                                      bool takesQueue, bool takesBroadcasts) {
  std::vector<std::string> warnings;
  const std::string name = MaskName(index);
  // With no way of delivery the advice on moved bits below would mean nothing, so this case
  // returns early with one warning at most.
  if (!takesQueue && !takesBroadcasts) {
    // Mask 5 is the close-order key as well, so it may be set for that.
    if (mask != 0 && index != 5) {
      warnings.push_back(
          name + Format(" is 0x%08X, but the plugin neither accepts writes "
                        "nor starts a reader: no event ever reaches it "
                        "through this mask",
                        mask));
    }
    return warnings;
  }
  // Mask 0x01000002 gets the advice 0x02000002: bit 24 is exchanged for bit 25 and the rest stays.
  // A mask with both bits, such as 0xFFFFFFFF, is left alone because the queued event can match
  // through bit 25.
  if (takesQueue && (mask & kBit24) != 0 && (mask & kBit25) == 0) {
    warnings.push_back(
        name + Format(" is 0x%08X: it holds CAT_VIDEO_FRAME (bit 24) but not "
                      "bit 25. The core's queue moves category bit 24 to bit "
                      "25, so bit 24 is never set in a queued event's "
                      "category, and this mask never matches a queued event "
                      "raised with CAT_VIDEO_FRAME (video frames, and the "
                      "core's own log messages and documents). Use "
                      "CAT_QUEUED_VIDEO_FRAME (0x02000000) instead of "
                      "CAT_VIDEO_FRAME: 0x%08X",
                      mask, (mask & ~kBit24) | kBit25));
  }
  // Independent of the queue check: a plugin that takes both kinds and declares 0x01000000 gets
  // both warnings.
  if (takesBroadcasts && (mask & kBit24) != 0 && (mask & kBit23) == 0) {
    warnings.push_back(
        name + Format(" is 0x%08X: it holds CAT_VIDEO_FRAME (bit 24) but not "
                      "bit 23. A read-context broadcast moves category bits "
                      "24 to 31 one place down, so a broadcast raised with "
                      "CAT_VIDEO_FRAME arrives with bit 23 and never matches "
                      "this mask. For broadcasts use CAT_BROADCAST_VIDEO_FRAME "
                      "(0x00800000)",
                      mask));
  }
  if (takesBroadcasts && (mask & kBit31) != 0 && (mask & kBit30) == 0) {
    warnings.push_back(
        name + Format(" is 0x%08X: bit 31 is never set in a broadcast's "
                      "category (a broadcast moves bits 24 to 31 one place "
                      "down), so it is of no use for broadcasts; a broadcast "
                      "raised with bit 31 arrives with bit 30",
                      mask));
  }
  return warnings;
}

// Expects an inspection that has already been carried out and only reads it. The strings in the
// result are copies, so it may outlive the inspection.
Findings Examine(const Inspection& inspection) {
  Findings findings;
  const PLUGININFO& plugin = inspection.plugin;
  // Points into the inspection's own string, for the %s formats below.
  const char* filename = plugin.Filename.c_str();
  auto& warnings = findings.warnings;
  auto& notes = findings.notes;

  // Looks at the last dot only, so "a.so.1" ends in ".1" and is warned about. The test for npos
  // comes first because substr would throw on it.
  const std::size_t dot = plugin.Filename.rfind('.');
  if (dot == std::string::npos || plugin.Filename.substr(dot) != ".so") {
    warnings.push_back(
        "the file name does not end in \".so\": the core loads only files "
        "named *.so from its \"plugins\" and \"protected-plugins\" folders");
  }
  if (plugin.Filename.find("tDVRpi") != std::string::npos) {
    notes.push_back(
        "the name holds \"tDVRpi\": the core loads it before every plugin "
        "whose path does not");
  }

  // Without Load there are no declared values to judge, so nothing after this block applies. Entry
  // points found under C++ names are added to the same warning, as they may be the cause.
  if (plugin.loadEntry == nullptr) {
    const AdmissionVerdict verdict = MissingLoadVerdict(plugin.Filename);
    findings.refused = !verdict.admitted;
    findings.coreMessage = verdict.message;
    std::string warning =
        "the library exports no Load: the core refuses it and unmaps it";
    if (!inspection.mangledEntryPoints.empty()) {
      warning += ". " + MangledWords("It", inspection.mangledEntryPoints);
    }
    warnings.push_back(warning);
    return findings;
  }
  const _LoadParmsOut& out = plugin.loadOut;
  const AdmissionVerdict loaded =
      LoadVerdict(plugin.Filename, inspection.loadStatus, out.errorCode);
  // After a failed Load its output is not examined further, as the core drops the library at this
  // point.
  if (!loaded.admitted) {
    findings.refused = true;
    findings.coreMessage = loaded.message;
    warnings.push_back(Format(
        "Load failed (status %d, errorCode %d): the core unmaps the library "
        "without calling Unload",
        inspection.loadStatus, out.errorCode));
    return findings;
  }

  const uint32_t id = out.systemID;
  const uint32_t index = LogIndexOf(id);
  // The message for a plugin that is taken; a refusal just below replaces it.
  findings.coreMessage = Format("Core: Loaded plugin: %s", filename);
  // Alone in the tool, only the core's own identifier is taken.
  const AdmissionVerdict admitted =
      IdentifierVerdict(plugin.Filename, id, id == CORE_PROVIDER_ID);
  // No return here: a plugin refused for its identifier still gets the warnings on its flags and
  // masks.
  if (!admitted.admitted) {
    findings.refused = true;
    findings.coreMessage = admitted.message;
  }
  // One of these at most applies. Identifier 0x01000000 has logIndex 256 and is refused,
  // 0x00FF0000 has 255 and loads without a level slot, and 0x00FE0000 has 254, the last slot there
  // is.
  if (id == CORE_PROVIDER_ID) {
    warnings.push_back(
        "systemID 0x80000000 is the core's own identifier: the core refuses "
        "the plugin as already loaded (without calling Unload)");
  } else if (index > kLevelSlots) {
    warnings.push_back(Format(
        "logIndex %u (bits 16 to 27 of the systemID) is above 255: the core "
        "refuses the plugin (without calling Unload); its log level tables "
        "have 255 slots, 0 to 254. Its message ends \"set LogLevelArraySize "
        "to 0xfff\", but there is no such setting: choose a systemID whose "
        "logIndex is at most 254 (plugins from outside the server take 0xC0 "
        "to 0xFE, systemID 0x00C00000 to 0x00FEFFFF)",
        index));
  } else if (index == kLevelSlots) {
    warnings.push_back(
        "logIndex 255 has no log level slot (the tables have 255, 0 to 254): "
        "the plugin loads, but its declared log level is ignored and no "
        "level can ever be set for it");
  }
  if (id == 0) {
    warnings.push_back(
        "systemID 0 means \"no provider\" to the core: events the plugin "
        "raises under it are taken as read-context broadcasts or closes "
        "instead of being queued, and its log messages never reach the log "
        "filter");
  }
  // Identifier 0 also has logIndex 0, so it gets this warning in addition to the one above.
  if (index == 0 && id != CORE_PROVIDER_ID) {
    warnings.push_back(
        "logIndex 0 is the core's own log level slot: the plugin's messages "
        "are filtered at the core's level, and a level it declares replaces "
        "the core's default");
  }
  // Leaves out the identifiers that the checks above have already warned about, so the advice on
  // shipped plugins and ranges is not piled on top.
  if (id != CORE_PROVIDER_ID && id != 0 && index != 0 && index < kLevelSlots) {
    IdentifierWarnings(plugin.Filename, id, warnings);
  }
  if (!IsValidLevel(out.logLevel)) {
    warnings.push_back(Format(
        "logLevel %d is outside -1 to 100: the core ignores it", out.logLevel));
  }
  if (id == PINNED_PLUGIN_ID) {
    notes.push_back(
        "systemID 0x00470000: the core keeps this library mapped after its "
        "Unload");
  }

  // What the plugin declares decides, not what it exports. A flag without its entry point is a
  // warning, since the wanted deliveries do not happen; an entry point without its flag is only a
  // note.
  const bool takesQueue = out.acceptsWrite != 0;
  const bool takesBroadcasts = out.startAsyncReader != 0;
  if (takesQueue && plugin.writeEntry == nullptr) {
    warnings.push_back(
        "acceptsWrite is set but the library exports no Write: the core "
        "skips every delivery to it");
  }
  if (takesBroadcasts && plugin.readEntry == nullptr) {
    warnings.push_back(
        "startAsyncReader is set but the library exports no Read: the core "
        "starts no reader thread and hands it no broadcast");
  }
  if (out.provideWorkerThread != 0 && plugin.ioctlEntry == nullptr) {
    warnings.push_back(
        "provideWorkerThread is set but the library exports no IOCTL: the "
        "core starts no worker thread");
  }
  if (!takesQueue && plugin.writeEntry != nullptr) {
    notes.push_back(
        "Write is exported but acceptsWrite is 0: the core's queue never "
        "calls it");
  }
  if (!takesBroadcasts && plugin.readEntry != nullptr) {
    notes.push_back(
        "Read is exported but startAsyncReader is 0: the core never calls it");
  }
  for (std::size_t i = 0; i < 9; ++i) {
    // The returned vector lives until the loop ends and is used nowhere else, so its strings can
    // be moved out.
    for (std::string& warning : MaskWarnings(i, out.subscriptionMasks[i],
                                             takesQueue, takesBroadcasts)) {
      warnings.push_back(std::move(warning));
    }
  }

  // Load was found if control gets here, but a Write, Read or IOCTL under a C++ name can still
  // explain a missing entry point reported above.
  if (!inspection.mangledEntryPoints.empty()) {
    warnings.push_back(
        MangledWords("the library", inspection.mangledEntryPoints));
  }

  // The status and errorCode of Unload say something only if it was called. They are printed
  // twice, once in the tool's words and once inside the core's message.
  if (inspection.unloadCalled &&
      (inspection.unloadStatus != 0 || inspection.unloadOut.errorCode != 0)) {
    warnings.push_back(Format(
        "Unload failed (status %d, errorCode %d): the core logs "
        "\"plugin %s unload returned %d error %d\" at its stop",
        inspection.unloadStatus, inspection.unloadOut.errorCode, filename,
        inspection.unloadStatus, inspection.unloadOut.errorCode));
  }
  return findings;
}

}  // namespace dvr::inspect
