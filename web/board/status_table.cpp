/*
 * Turns the core's XML status report into JSON that can be handed out at any time. Update parses
 * the text, ReadReport checks it and builds the document with one PluginRow per plugin, and only a
 * complete result replaces the stored string. Any refusal on the way leaves the previous table
 * standing. Parsing and printing happen before the mutex is taken, so Json waits only for a move
 * of the string.
 */
#include "status_table.h"

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <tinyxml.h>

#include "event_records.h"

namespace dvr::web {
namespace {

// The report prints identifiers and times as signed 32-bit decimals.
std::optional<int> IntAttribute(const TiXmlElement& element, const char* name) {
  int value = 0;
  // A missing attribute and one that is not a number both give nullopt; callers choose between
  // refusing the report and a default.
  if (element.QueryIntAttribute(name, &value) != TIXML_SUCCESS) return {};
  return value;
}

std::string TextAttribute(const TiXmlElement& element, const char* name) {
  const char* value = element.Attribute(name);
  // A missing attribute reads the same as an empty one.
  return value != nullptr ? value : "";
}

std::string Identifier(int value) {
  char text[16];
  // The cast brings back the unsigned identifier: -2147483647 becomes 0x80000001.
  std::snprintf(text, sizeof text, "0x%08x", static_cast<uint32_t>(value));
  return text;
}

// One Plugin row; nullopt when a number it needs is missing or not one.
std::optional<nlohmann::json> PluginRow(const TiXmlElement& plugin) {
  const auto id = IntAttribute(plugin, "ID");
  const auto loadMs = IntAttribute(plugin, "LoadTimeMs");
  const auto openMs = IntAttribute(plugin, "OpenTimeMs");
  const auto openCode = IntAttribute(plugin, "OpenCode");
  const auto level = IntAttribute(plugin, "LogLevel");
  const auto levelDefault = IntAttribute(plugin, "LogLevelDefault");
  // One missing number refuses the row, and ReadReport then refuses the whole report, so the table
  // does not silently lose a plugin.
  if (!id || !loadMs || !openMs || !openCode || !level || !levelDefault) {
    return {};
  }
  return nlohmann::json{{"id", Identifier(*id)},
                        {"file", TextAttribute(plugin, "Filename")},
                        {"loadMs", static_cast<uint32_t>(*loadMs)},
                        {"openMs", static_cast<uint32_t>(*openMs)},
                        {"openCode", *openCode},
                        {"logLevel", *level},
                        {"logLevelDefault", *levelDefault}};
}

// The report as the table's JSON; nullopt for a delta or anything that is
// not a whole report.
std::optional<nlohmann::json> ReadReport(const TiXmlDocument& document) {
  const TiXmlElement* root = document.RootElement();
  if (root == nullptr || root->ValueStr() != "Qorv") return {};
  // A report without the attribute counts as whole.
  if (IntAttribute(*root, "Delta").value_or(0) != 0) return {};
  const TiXmlElement* modules = root->FirstChildElement("Modules");
  if (modules == nullptr) return {};

  // The core's Module holds every row; each other Module is a library that
  // did not load, its row in the core's Module under the same ID.
  const TiXmlElement* core = nullptr;
  nlohmann::json failed = nlohmann::json::array();
  // Filled completely before the plugin rows are read, so the order of the Module elements does
  // not matter.
  std::vector<int> failedIDs;
  for (const TiXmlElement* module = modules->FirstChildElement("Module");
       module != nullptr; module = module->NextSiblingElement("Module")) {
    const auto id = IntAttribute(*module, "ID");
    if (!id) return {};
    if (static_cast<uint32_t>(*id) == CORE_PROVIDER_ID) {
      core = module;
      continue;
    }
    failedIDs.push_back(*id);
    // For a library that did not load, the Version attribute supplies the error text.
    failed.push_back({{"file", TextAttribute(*module, "Name")},
                      {"error", TextAttribute(*module, "Version")}});
  }
  if (core == nullptr) return {};

  nlohmann::json plugins = nlohmann::json::array();
  for (const TiXmlElement* plugin = core->FirstChildElement("Plugin");
       plugin != nullptr; plugin = plugin->NextSiblingElement("Plugin")) {
    auto row = PluginRow(*plugin);
    if (!row) return {};
    // PluginRow returned a row, so the ID is known to be present and numeric.
    const int id = *IntAttribute(*plugin, "ID");
    bool isFailure = false;
    for (const int failedID : failedIDs) isFailure |= failedID == id;
    // A failed library also has a row among the core's plugins; skipping it here keeps it from
    // appearing in both lists.
    if (!isFailure) plugins.push_back(std::move(*row));
  }

  // Stays a JSON null when the report has no Library element; `product` below works the same way.
  nlohmann::json supervisor = nullptr;
  if (const TiXmlElement* library = core->FirstChildElement("Library")) {
    supervisor = {{"file", TextAttribute(*library, "Filename")},
                  {"version", TextAttribute(*library, "Version")}};
  }
  nlohmann::json product = nullptr;
  if (const TiXmlElement* element = root->FirstChildElement("Product")) {
    product = {{"family", TextAttribute(*element, "Family")},
               {"version", TextAttribute(*element, "Version")}};
  }
  // Zero stands for a missing Memory element as well as a missing or unreadable attribute.
  int throttling = 0;
  if (const TiXmlElement* memory = root->FirstChildElement("Memory")) {
    throttling = IntAttribute(*memory, "Throttling").value_or(0);
  }
  return nlohmann::json{
      {"product", product},
      {"throttling", throttling},
      {"supervisor", supervisor},
      {"totalLoadMs",
       static_cast<uint32_t>(
           IntAttribute(*modules, "TotalLoadTimeMs").value_or(0))},
      {"totalOpenMs",
       static_cast<uint32_t>(
           IntAttribute(*modules, "TotalOpenTimeMs").value_or(0))},
      {"plugins", plugins},
      {"failed", failed}};
}

}  // namespace

bool StatusTable::Update(const char* text, std::size_t length) {
  // Checked first because building a std::string from a null pointer is not allowed.
  if (text == nullptr || length == 0) return false;
  // TinyXML reads up to a zero byte: the copy ends with one.
  const std::string copy(text, length);
  TiXmlDocument document;
  document.Parse(copy.c_str(), nullptr, TIXML_ENCODING_UTF8);
  if (document.Error()) return false;
  const auto report = ReadReport(document);
  if (!report) return false;
  // Bytes that are not valid UTF-8 are replaced; the default handler would throw out of Update
  // instead.
  std::string dumped =
      report->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  MutexLock lock(mutex);
  json = std::move(dumped);
  return true;
}

std::string StatusTable::Json() const {
  MutexLock lock(mutex);
  // Returns a copy made under the lock, so a later Update cannot change what the caller holds.
  return json;
}

}  // namespace dvr::web
