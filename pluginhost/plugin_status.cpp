/*
 * Builds the XML status report from the inputs it is given, and can add a product element to a
 * finished one. Modules holds one Module for the core and one for each failed library, while the
 * Plugin rows of the core, the loaded plugins and the failed libraries all sit under the core's
 * Module. AppendProduct needs the root element, so it comes after BuildStatusDocument.
 */
#include "pluginhost/plugin_status.h"

#include <tinyxml.h>

#include "events/event_records.h"

namespace dvr {
namespace {

// Identifiers and codes are printed as signed 32-bit numbers, so the
// core's 0x80000000 reads -2147483648.
int Signed(uint32_t value) { return static_cast<int32_t>(value); }
// A time in the report counts by its low 32 bits.
int Low32(int64_t value) {
  // Keeps the low half and reads it as signed: 4294967297 gives 1, and 2147483648 gives
  // -2147483648.
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

// The parent takes ownership of the new element; the returned pointer is only for filling it in
// and must not be deleted.
TiXmlElement* Append(TiXmlNode& parent, const char* name) {
  return parent.LinkEndChild(new TiXmlElement(name))->ToElement();
}

void AppendRow(TiXmlElement& module, const StatusRow& row) {
  TiXmlElement* plugin = Append(module, "Plugin");
  plugin->SetAttribute("ID", Signed(row.id));
  plugin->SetAttribute("Filename", row.filename);
  plugin->SetAttribute("Opened", 1);
  plugin->SetAttribute("LoadTimeMs", Low32(row.loadTimeMs));
  plugin->SetAttribute("OpenTimeMs", Low32(row.openTimeMs));
  plugin->SetAttribute("OpenCode", row.openCode);
  plugin->SetAttribute("LogLevel", row.logLevel);
  plugin->SetAttribute("LogLevelDefault", row.logLevelDefault);
}

// A library that did not load: its row says only its number and name.
constexpr int32_t kFailedOpenCode = 79;

}  // namespace

void BuildStatusDocument(const StatusInputs& inputs, TiXmlDocument& document) {
  auto* root = new TiXmlElement("Qorv");
  root->SetAttribute("Delta", 0);
  TiXmlElement* memory = Append(*root, "Memory");
  memory->SetAttribute("ID", Signed(CORE_PROVIDER_ID));
  memory->SetAttribute("Throttling", inputs.memoryThrottling ? 1 : 0);

  TiXmlElement modules("Modules");
  TiXmlElement* core = Append(modules, "Module");
  core->SetAttribute("ID", Signed(CORE_PROVIDER_ID));
  core->SetAttribute("Name", "Core");
  core->SetAttribute("Version", inputs.coreVersion);
  AppendRow(*core, inputs.core);
  // The sums wrap at 32 bits, as the times they add up are printed.
  uint32_t totalLoad = 0;
  uint32_t totalOpen = 0;
  // The core's own row is written before this loop, so its times are not part of the totals.
  for (const StatusRow& row : inputs.plugins) {
    AppendRow(*core, row);
    totalLoad += static_cast<uint32_t>(row.loadTimeMs);
    totalOpen += static_cast<uint32_t>(row.openTimeMs);
  }
  modules.SetAttribute("TotalLoadTimeMs", Signed(totalLoad));
  modules.SetAttribute("TotalOpenTimeMs", Signed(totalOpen));
  // An empty version leaves the Library element out altogether.
  if (!inputs.supervisorVersion.empty()) {
    TiXmlElement* library = Append(*core, "Library");
    library->SetAttribute("Name", "vigild");
    library->SetAttribute("Filename", inputs.supervisorFile);
    library->SetAttribute("Version", inputs.supervisorVersion);
  }
  // Failed libraries are numbered from 1, and each number serves as the ID of both the library's
  // Module and its Plugin row.
  uint32_t n = 0;
  for (const auto& [filename, why] : inputs.failedPlugins) {
    ++n;
    TiXmlElement* failure = Append(modules, "Module");
    failure->SetAttribute("ID", Signed(n));
    failure->SetAttribute("Name", filename);
    // The loader's reason for the failure travels in the Version attribute.
    failure->SetAttribute("Version", why);
    StatusRow row;
    row.id = n;
    row.filename = filename;
    row.openCode = kFailedOpenCode;
    AppendRow(*core, row);
  }
  // InsertEndChild copies the local element with everything below it, so Modules must be complete
  // by now: later changes through `core` would not reach the document.
  root->InsertEndChild(modules);

  document.LinkEndChild(new TiXmlDeclaration("", "", ""));
  // The document owns the root from here on, which is why it is never deleted in this function.
  // The declaration is linked first so that it heads the output.
  document.LinkEndChild(root);
}

void AppendProduct(TiXmlDocument& document, const std::string& family,
                   const std::string& version) {
  TiXmlElement* root = document.RootElement();
  // A document without a root element is left as it was.
  if (root == nullptr) return;
  TiXmlElement* product = Append(*root, "Product");
  product->SetAttribute("Family", family);
  product->SetAttribute("Version", version);
}

}  // namespace dvr
