#include "log/log_level_delta.h"

#include <tinyxml.h>

#include "config/xml_depth.h"
#include "events/event_records.h"

namespace dvr {

bool ApplyLevelDelta(const std::string& text, std::atomic<int8_t>* levels,
                     const std::atomic<int8_t>* defaults) {
  // The parser keeps what it read before an error; a broken document is
  // ignored whole rather than applied in part, as is one nested too deeply.
  TiXmlDocument document;
  if (!ParseWithNestingLimit(document, text)) return false;
  const TiXmlElement* root = document.RootElement();
  int delta = 0;
  if (root == nullptr ||
      root->QueryIntAttribute("Delta", &delta) != TIXML_SUCCESS || delta != 1) {
    return false;
  }
  const TiXmlElement* modules = root->FirstChildElement("Modules");
  if (modules == nullptr) return false;
  bool changed = false;
  for (const TiXmlElement* module = modules->FirstChildElement("Module");
       module != nullptr; module = module->NextSiblingElement("Module")) {
    for (const TiXmlElement* plugin = module->FirstChildElement("Plugin");
         plugin != nullptr; plugin = plugin->NextSiblingElement("Plugin")) {
      int id = 0;
      int level = 0;
      if (plugin->QueryIntAttribute("ID", &id) != TIXML_SUCCESS ||
          plugin->QueryIntAttribute("LogLevel", &level) != TIXML_SUCCESS) {
        continue;
      }
      const uint32_t index = LogIndexOf(static_cast<uint32_t>(id));
      if (index > 254) continue;
      const int current = levels[index].load();
      if (level >= -1 && level <= 100 && level != current) {
        levels[index].exchange(static_cast<int8_t>(level));
        changed = true;
      } else if (level == -1 && defaults[index].load() != -1) {
        levels[index].exchange(defaults[index].load());
        changed = true;
      }
    }
  }
  return changed;
}

}  // namespace dvr
