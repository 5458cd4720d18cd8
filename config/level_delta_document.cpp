#include "config/level_delta_document.h"

#include <tinyxml.h>

#include "config/xml_depth.h"

namespace dvr {

std::vector<LevelSetting> ReadLevelDelta(const std::string& text) {
  std::vector<LevelSetting> rows;
  TiXmlDocument document;
  // The parser keeps what it read before an error; a broken document is
  // ignored whole rather than applied in part.
  if (!ParseWithNestingLimit(document, text)) return rows;
  const TiXmlElement* root = document.RootElement();
  int delta = 0;
  if (root == nullptr ||
      root->QueryIntAttribute("Delta", &delta) != TIXML_SUCCESS || delta != 1) {
    return rows;
  }
  const TiXmlElement* modules = root->FirstChildElement("Modules");
  if (modules == nullptr) return rows;
  for (const TiXmlElement* module = modules->FirstChildElement("Module");
       module != nullptr; module = module->NextSiblingElement("Module")) {
    for (const TiXmlElement* plugin = module->FirstChildElement("Plugin");
         plugin != nullptr; plugin = plugin->NextSiblingElement("Plugin")) {
      LevelSetting row{};
      if (plugin->QueryIntAttribute("ID", &row.id) == TIXML_SUCCESS &&
          plugin->QueryIntAttribute("LogLevel", &row.level) == TIXML_SUCCESS) {
        rows.push_back(row);
      }
    }
  }
  return rows;
}

}  // namespace dvr
