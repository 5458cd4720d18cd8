// The configuration the core reads at start and the status report it
// writes back: "product.xml", "core.xml" and "plugins.xml".
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <tinyxml.h>

#include "base/error_text.h"
#include "config/level_delta_document.h"
#include "config/xml_file.h"
#include "core/dvrcore.h"
#include "log/core_log.h"
#include "log/log.h"
#include "pluginhost/plugin_status.h"

void dvrcore::ReadProductDescription() {
  // One document serves both files; the second load replaces the first.
  dvr::XmlDocument document;
  if (document.LoadWithRecovery("product.xml")) {
    const TiXmlElement* root = document.RootElement();
    const TiXmlElement* product =
        root != nullptr ? root->FirstChildElement("Product") : nullptr;
    if (product != nullptr) {
      if (const char* family = product->Attribute("Family")) {
        productFamily = family;
      }
      if (const char* version = product->Attribute("Version")) {
        coreVersion = version;
      }
    }
  }
  if (!document.LoadWithRecovery("core.xml")) return;
  const TiXmlElement* root = document.RootElement();
  if (root == nullptr) return;
  const TiXmlElement* memory = root->FirstChildElement("Memory");
  int throttling = 0;
  if (memory != nullptr &&
      memory->QueryIntAttribute("Throttling", &throttling) == TIXML_SUCCESS) {
    memoryThrottling = throttling != 0;
  }
  for (const dvr::PluginRow& row : dvr::ReadPluginRows(*root)) {
    if (!row.id || !row.logLevel) continue;
    const uint32_t index = LogIndexOf(static_cast<uint32_t>(*row.id));
    const int level = *row.logLevel;
    if (index >= dvr::kLevelSlots || level < -1 || level > 100) continue;
    // A saved -1 with a default asks for the default; the store keeps the
    // low byte, as the table holds it.
    const int saved = level == -1 && row.logLevelDefault.value_or(-1) != -1
                          ? *row.logLevelDefault
                          : level;
    logLevels[index].store(static_cast<int8_t>(saved & 0xFF));
  }
}

dvr::StatusRow dvrcore::StatusRowOf(uint32_t id, const std::string& filename,
                                    int64_t loadTimeMs, int64_t openTimeMs,
                                    int32_t openCode) const {
  dvr::StatusRow row;
  row.id = id;
  row.filename = filename;
  row.loadTimeMs = loadTimeMs;
  row.openTimeMs = openTimeMs;
  row.openCode = openCode;
  row.logLevel = dvr::LevelOf(logLevels, id);
  row.logLevelDefault = dvr::LevelOf(logLevelDefaults, id);
  return row;
}

void dvrcore::WritePluginStatus() {
  dvr::StatusInputs inputs;
  inputs.memoryThrottling = memoryThrottling;
  inputs.coreVersion = coreVersion;
  inputs.core = StatusRowOf(
      CORE_PROVIDER_ID, boost::filesystem::path(exePath).filename().string(), 0,
      0, 0);
  for (const PLUGININFO& plugin : plugins) {
    inputs.plugins.push_back(StatusRowOf(plugin.systemID(), plugin.Filename,
                                         plugin.LoadTimeMs, plugin.OpenTimeMs,
                                         plugin.OpenCode));
  }
  inputs.failedPlugins = failedPlugins;
  {
    // The I/O thread writes the supervisor's identity under this lock.
    dvr::MutexLock lock(queueMutex);
    inputs.supervisorFile = supervisorFile;
    inputs.supervisorVersion = supervisorVersion;
  }

  dvr::XmlDocument document;
  dvr::BuildStatusDocument(inputs, document);
  // Neither save is checked: a failed durable save keeps the previous
  // "core.xml", and the plugins hear of the report in any case.
  document.SaveDurably("core.xml");
  document.SaveFile("plugins.xml");
  dvr::AppendProduct(document, productFamily, coreVersion);
  SendDocument(document, EVT_CONFIG);
}

namespace {

// Sleeps the whole second even when a signal interrupts it.
void SleepOneSecond() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

std::string NumberAndText(int number) {
  return std::to_string(number) + " - " + dvr::ErrorText(number);
}

// Up to three tries in a row, the error number cleared before each.
std::FILE* OpenForCheck(const std::string& path) {
  std::FILE* file = nullptr;
  for (int attempt = 0; attempt < 3 && file == nullptr; ++attempt) {
    errno = 0;
    file = std::fopen(path.c_str(), "rb");
  }
  return file;
}

// "useraccounts.xml" must exist, hold something and read in full; what it
// says is the plugins' business.
std::string CheckAccounts(const std::string& path) {
  boost::system::error_code error;
  const uintmax_t size = boost::filesystem::file_size(path, error);
  if (error) return "useraccounts.xml: " + error.message();
  if (size == 0) return "useraccounts.xml: zero bytes";
  std::FILE* file = OpenForCheck(path);
  if (file == nullptr) {
    return "Failed to validate useraccounts.xml: " + NumberAndText(errno);
  }
  std::vector<char> content(static_cast<std::size_t>(size), 0);
  errno = 0;
  const std::size_t blocks =
      std::fread(content.data(), content.size(), 1, file);
  const int number = errno;
  std::fclose(file);
  if (blocks != 1 || number != 0) {
    return "Failed to validate useraccounts.xml: " + NumberAndText(number);
  }
  return "";
}

// Lines about the leftovers of an interrupted durable save of "core.xml".
std::string CheckLeftovers(const std::string& directory) {
  std::string leftovers;
  for (const char* name : {"core.xml.pending", "core.xml.bak"}) {
    boost::system::error_code error;
    const bool exists =
        boost::filesystem::exists(directory + "/" + name, error);
    if (!error && exists) {
      dvr::CoreLog(50, "%s exists", name);
      leftovers += std::string(name) + " exists\n";
    }
  }
  return leftovers;
}

// "core.xml" must parse and name its throttling switch; the leftover lines
// come first in any complaint about it.
std::string CheckMainConfiguration(const std::string& path,
                                   const std::string& leftovers) {
  boost::system::error_code error;
  const uintmax_t size = boost::filesystem::file_size(path, error);
  if (error == boost::system::errc::no_such_file_or_directory) {
    dvr::CoreLog(25, "Config core.xml does not exist, first run");
    return "";
  }
  if (error) return leftovers + "Config core.xml: " + error.message();
  if (size == 0) return leftovers + "Config core.xml: zero bytes";
  std::FILE* file = OpenForCheck(path);
  if (file == nullptr) {
    return leftovers + "Config core.xml: " + NumberAndText(errno);
  }
  dvr::XmlDocument document;
  errno = 0;
  document.Load(file);
  const int number = errno;
  std::fclose(file);
  if (number != 0) {
    return leftovers + "Config core.xml (read): " + NumberAndText(number);
  }
  if (document.ErrorCode() != dvr::kXmlNoError) {
    return leftovers +
           "Config core.xml (parse): " + std::to_string(document.ErrorCode()) +
           " - " + document.ErrorText();
  }
  const TiXmlElement* root = document.RootElement();
  const TiXmlElement* memory =
      root != nullptr ? root->FirstChildElement("Memory") : nullptr;
  int throttling = 0;
  if (memory != nullptr &&
      memory->QueryIntAttribute("Throttling", &throttling) == TIXML_SUCCESS) {
    return "";
  }
  return leftovers + "Failed to validate core.xml";
}

}  // namespace

dvrcore::ConfigurationTexts dvrcore::CheckConfiguration(
    const std::string& configDirectory, const std::string& coreDirectory) {
  ConfigurationTexts texts;
  texts.accounts = CheckAccounts(configDirectory + "/useraccounts.xml");
  const std::string leftovers = CheckLeftovers(configDirectory);
  texts.main = CheckMainConfiguration(configDirectory + "/core.xml", leftovers);
  if (texts.accounts.empty() || texts.main.empty()) return texts;

  // Both damaged: the log plugin records it on its own, the supervisor
  // gets ten seconds to stop us, and otherwise we end by SIGUSR1 for it
  // to see.
  RunLogPluginAlone(coreDirectory, texts.accounts + "\n" + texts.main);
  dvr::CoreLog(50, "Config issue detected, pausing core for 10 seconds...");
  for (int second = 0; second < 10 && !stopRequested; ++second) {
    SleepOneSecond();
    // The stop signal's handler runs here: there is no I/O thread yet.
    ioService.poll_one();
  }
  // Nothing is loaded and no other thread runs yet: the process just ends.
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the only thread there is.
  if (stopRequested) std::exit(0);
  raise(SIGUSR1);
  return texts;
}
