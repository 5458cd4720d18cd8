/*
 * Extracts plugin rows from an XML tree and turns the text of a delta document into log level
 * settings. ReadLevelDelta checks the document first, then filters what ReadPluginRows finds; a
 * rejected document gives an empty list.
 */
#include "config/level_delta_document.h"

#include <tinyxml.h>

#include "config/xml_depth.h"

namespace dvr {
namespace {

std::optional<int> IntAttribute(const TiXmlElement& element, const char* name) {
  int value = 0;
  // A missing attribute and one that is no number both end up as nullopt.
  if (element.QueryIntAttribute(name, &value) != TIXML_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::vector<PluginRow> ReadPluginRows(const TiXmlElement& root) {
  std::vector<PluginRow> rows;
  const TiXmlElement* modules = root.FirstChildElement("Modules");
  if (modules == nullptr) return rows;
  for (const TiXmlElement* module = modules->FirstChildElement("Module");
       module != nullptr; module = module->NextSiblingElement("Module")) {
    for (const TiXmlElement* plugin = module->FirstChildElement("Plugin");
         plugin != nullptr; plugin = plugin->NextSiblingElement("Plugin")) {
      rows.push_back({IntAttribute(*plugin, "ID"),
                      IntAttribute(*plugin, "LogLevel"),
                      IntAttribute(*plugin, "LogLevelDefault")});
    }
  }
  return rows;
}

std::vector<LevelSetting> ReadLevelDelta(const std::string& text) {
  std::vector<LevelSetting> settings;
  TiXmlDocument document;
  // The parser keeps what it read before an error; a broken document is
  // ignored whole rather than applied in part.
  if (!ParseWithNestingLimit(document, text)) return settings;
  const TiXmlElement* root = document.RootElement();
  // An empty optional never equals 1, so a root without the attribute is refused just like
  // Delta="2".
  if (root == nullptr || IntAttribute(*root, "Delta") != 1) return settings;
  for (const PluginRow& row : ReadPluginRows(*root)) {
    // Tests presence, not value, so a level of 0 is kept. Duplicate IDs stay, in document order.
    if (row.id && row.logLevel) settings.push_back({*row.id, *row.logLevel});
  }
  return settings;
}

}  // namespace dvr
