// Log-level delta documents, as the supervisor's side raises them to
// change levels at run time, against a model of their rules and through a
// real core object.
//
// The rows the core reads from the text must be those of a walk of the
// document written out again here; applying them to a level table must
// give the model's table; the core's own handler must change its tables
// the same way and write its status report exactly when a level changed.
// That report must state every level as the tables hold it, must not read
// as a delta itself, and a core that reads it back at its next start must
// take up the levels it saved.
//
// The input: a setup of plugins and level slots (see Setup), then the text.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <tinyxml.h>

#include "config/level_delta_document.h"
#include "config/xml_depth.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_core.h"
#include "log/log_level_delta.h"
#include "log/provider_levels.h"

namespace dvr::fuzz {
namespace {

constexpr std::size_t kSlots = 255;
using Levels = std::array<int, kSlots>;

// More zero bytes than TinyXML steps past a terminator.
constexpr std::size_t kPadding = 64;

uint32_t IndexOf(uint32_t id) { return (id >> 16) & 0xFFF; }

// An integer attribute read as "%d" reads it; absent when it does not
// start with a number.
bool IntAttribute(const TiXmlElement& element, const char* name, int& value) {
  const char* text = element.Attribute(name);
  return text != nullptr && std::sscanf(text, "%d", &value) == 1;
}

// Child elements named `name`, in document order.
std::vector<const TiXmlElement*> Children(const TiXmlNode& parent,
                                          const char* name) {
  std::vector<const TiXmlElement*> children;
  for (const TiXmlNode* node = parent.FirstChild(); node != nullptr;
       node = node->NextSibling()) {
    const TiXmlElement* element = node->ToElement();
    if (element != nullptr && std::strcmp(element->Value(), name) == 0) {
      children.push_back(element);
    }
  }
  return children;
}

// The rows of a delta: a root with "Delta" 1, the "Plugin" children of
// every "Module" of its first "Modules", each with "ID" and "LogLevel".
std::vector<LevelSetting> ModelRows(const std::string& text) {
  std::vector<LevelSetting> rows;
  // Too deep for the parser's recursion: the core reads nothing from it.
  if (XmlNestingExceeds(text.data(), text.size())) return rows;
  std::string padded = text.substr(0, text.find('\0'));
  padded.append(kPadding, '\0');
  TiXmlDocument document;
  document.Parse(padded.c_str());
  if (document.Error()) return rows;
  const TiXmlElement* root = document.RootElement();
  int delta = 0;
  if (root == nullptr || !IntAttribute(*root, "Delta", delta) || delta != 1) {
    return rows;
  }
  const std::vector<const TiXmlElement*> modules = Children(*root, "Modules");
  if (modules.empty()) return rows;
  for (const TiXmlElement* module : Children(*modules[0], "Module")) {
    for (const TiXmlElement* plugin : Children(*module, "Plugin")) {
      int id = 0;
      int level = 0;
      if (IntAttribute(*plugin, "ID", id) &&
          IntAttribute(*plugin, "LogLevel", level)) {
        rows.push_back({id, level});
      }
    }
  }
  return rows;
}

// A level from -1 to 100 replaces a different one; a second -1 goes back
// to the default. True when a level changed.
bool ModelApply(const std::vector<LevelSetting>& rows, Levels& levels,
                const Levels& defaults) {
  bool changed = false;
  for (const LevelSetting& row : rows) {
    const uint32_t index = IndexOf(static_cast<uint32_t>(row.id));
    if (index >= kSlots) continue;
    if (row.level >= -1 && row.level <= 100 && row.level != levels[index]) {
      levels[index] = row.level;
      changed = true;
    } else if (row.level == -1 && defaults[index] != -1) {
      levels[index] = defaults[index];
      changed = true;
    }
  }
  return changed;
}

void Fill(LevelTable& table, const Levels& levels) {
  for (std::size_t i = 0; i < kSlots; ++i) {
    table[i].store(static_cast<int8_t>(levels[i]));
  }
}

void Fill(ProviderLevels& table, const Levels& current,
          const Levels& defaults) {
  for (std::size_t i = 0; i < kSlots; ++i) {
    table.SetCurrent(i, current[i]);
    table.SetDefault(i, defaults[i]);
  }
}

bool Equal(const LevelTable& table, const Levels& levels) {
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (table[i].load() != levels[i]) return false;
  }
  return true;
}

int LevelOf(const Levels& levels, uint32_t id) {
  const uint32_t index = IndexOf(id);
  return index < kSlots ? levels[index] : -1;
}

struct Setup {
  std::vector<uint32_t> plugins;
  Levels levels{};
  Levels defaults{};
};

// Up to three plugins with their levels, then up to seven more slots. A
// current level may be any byte, as saved settings can leave it; defaults
// come from the plugins' loads, -1 to 100.
Setup ReadSetup(InputReader& input) {
  Setup setup;
  setup.levels.fill(-1);
  setup.defaults.fill(-1);
  setup.levels[0] = 25;
  setup.defaults[0] = 25;
  auto level = [&input] {
    const uint8_t choice = input.U8();
    return choice <= 101 ? choice - 1 : static_cast<int8_t>(choice);
  };
  auto defaultLevel = [&input] { return input.U8() % 102 - 1; };
  for (int n = input.U8() % 4; n > 0; --n) {
    uint32_t id = input.U32();
    for (;;) {
      bool taken = id == CORE_PROVIDER_ID;
      for (const uint32_t other : setup.plugins) taken |= other == id;
      if (!taken) break;
      id += 0x00010000;
    }
    setup.plugins.push_back(id);
    const uint32_t index = IndexOf(id);
    const int current = level();
    const int fallback = defaultLevel();
    if (index < kSlots) {
      setup.levels[index] = current;
      setup.defaults[index] = fallback;
    }
  }
  for (int n = input.U8() % 8; n > 0; --n) {
    const uint8_t index = static_cast<uint8_t>(input.U8() % kSlots);
    setup.levels[index] = level();
    setup.defaults[index] = defaultLevel();
  }
  return setup;
}

// A core whose table holds the setup's plugins, in the private directory.
void Prepare(FuzzCore& core, const Setup& setup) {
  int slot = 0;
  for (const uint32_t id : setup.plugins) {
    PluginShape shape;
    shape.systemID = id;
    shape.withRead = shape.withWrite = shape.withIoctl = false;
    core.Host().Append(MakePlugin(slot++, shape));
  }
  Fill(core.Levels(), setup.levels, setup.defaults);
}

void RemoveCoreFiles() {
  for (const char* name :
       {"core.xml", "core.xml.bak", "core.xml.pending", "plugins.xml"}) {
    static_cast<void>(unlink(name));
  }
}

bool Exists(const char* path) {
  struct stat status {};
  return stat(path, &status) == 0;
}

// The report the core raised: every row states the levels as they are,
// and it is no delta.
void CheckReport(FuzzCore& core, const Setup& setup, const Levels& levels,
                 const Levels& defaults) {
  std::string text;
  {
    const std::vector<_EventParmsIn> queued = core.Queue().Records();
    FUZZ_CHECK(queued.size() == 1);
    const _EventParmsIn& event = queued.front();
    FUZZ_CHECK(event.providerID == CORE_PROVIDER_ID);
    FUZZ_CHECK(event.eventType == EVT_CONFIG);
    FUZZ_CHECK(event.data != nullptr && event.length != 0);
    text.assign(static_cast<const char*>(event.data), event.length);
  }
  FUZZ_CHECK(ReadLevelDelta(text).empty());
  TiXmlDocument document;
  document.Parse(text.c_str());
  FUZZ_CHECK(!document.Error());
  const TiXmlElement* root = document.RootElement();
  FUZZ_CHECK(root != nullptr);
  const std::vector<const TiXmlElement*> modules = Children(*root, "Modules");
  FUZZ_CHECK(modules.size() == 1);
  std::size_t rows = 0;
  for (const TiXmlElement* module : Children(*modules[0], "Module")) {
    for (const TiXmlElement* plugin : Children(*module, "Plugin")) {
      int id = 0;
      int level = 0;
      int fallback = 0;
      FUZZ_CHECK(IntAttribute(*plugin, "ID", id));
      FUZZ_CHECK(IntAttribute(*plugin, "LogLevel", level));
      FUZZ_CHECK(IntAttribute(*plugin, "LogLevelDefault", fallback));
      FUZZ_CHECK(level == LevelOf(levels, static_cast<uint32_t>(id)));
      FUZZ_CHECK(fallback == LevelOf(defaults, static_cast<uint32_t>(id)));
      ++rows;
    }
  }
  // The core's row and one per plugin.
  FUZZ_CHECK(rows == setup.plugins.size() + 1);
}

// The next start reads the saved levels back: from -1 to 100 as saved,
// the default where the level is -1.
void CheckReadBack(const Setup& setup, const Levels& levels,
                   const Levels& defaults) {
  FuzzCore next;
  Levels expected;
  expected.fill(-1);
  expected[0] = 25;
  std::vector<uint32_t> ids{CORE_PROVIDER_ID};
  ids.insert(ids.end(), setup.plugins.begin(), setup.plugins.end());
  for (const uint32_t id : ids) {
    const uint32_t index = IndexOf(id);
    if (index >= kSlots) continue;
    const int level = levels[index];
    if (level < -1 || level > 100) continue;
    const int saved =
        level == -1 && defaults[index] != -1 ? defaults[index] : level;
    expected[index] = saved;
  }
  next.ReadProductDescription();
  FUZZ_CHECK(Equal(next.Levels().Current(), expected));
  FUZZ_CHECK(next.MemoryThrottling());
}

}  // namespace
}  // namespace dvr::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace dvr::fuzz;
  InputReader input(data, size);
  const Setup setup = ReadSetup(input);
  const std::vector<uint8_t> rest = input.Bytes(input.Left());
  const std::string text(rest.begin(), rest.end());

  // The rows, and the table they make.
  const std::vector<dvr::LevelSetting> rows = dvr::ReadLevelDelta(text);
  const std::vector<dvr::LevelSetting> modelRows = ModelRows(text);
  FUZZ_CHECK(rows.size() == modelRows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    FUZZ_CHECK(rows[i].id == modelRows[i].id);
    FUZZ_CHECK(rows[i].level == modelRows[i].level);
  }
  Levels levels = setup.levels;
  const bool changed = ModelApply(rows, levels, setup.defaults);
  dvr::LevelTable table;
  dvr::LevelTable defaults;
  Fill(table, setup.levels);
  Fill(defaults, setup.defaults);
  FUZZ_CHECK(dvr::ApplyLevelSettings(rows, table, defaults) == changed);
  FUZZ_CHECK(Equal(table, levels));
  FUZZ_CHECK(Equal(defaults, setup.defaults));

  // The core's own handler, as its I/O thread runs it.
  WorkIn workIn;
  RemoveCoreFiles();
  {
    FuzzCore core;
    Prepare(core, setup);
    core.ApplyLogLevelDelta(text);
    FUZZ_CHECK(Equal(core.Levels().Current(), levels));
    FUZZ_CHECK(Equal(core.Levels().Defaults(), setup.defaults));
    // The report is written, saved and raised exactly when a level changed.
    FUZZ_CHECK(Exists("core.xml") == changed);
    FUZZ_CHECK(Exists("plugins.xml") == changed);
    FUZZ_CHECK(!Exists("core.xml.pending") && !Exists("core.xml.bak"));
    if (changed) {
      CheckReport(core, setup, levels, setup.defaults);
    } else {
      FUZZ_CHECK(core.Queued() == 0);
    }
  }
  if (changed) CheckReadBack(setup, levels, setup.defaults);
  RemoveCoreFiles();
  return 0;
}
