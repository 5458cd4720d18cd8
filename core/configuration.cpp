// The configuration the core reads at start and the status report it
// writes back: "product.xml", "core.xml" and "plugins.xml".
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <tinyxml.h>

#include "base/error_text.h"
#include "config/config_limits.h"
#include "config/document_files.h"
#include "config/level_delta_document.h"
#include "config/xml_file.h"
#include "core/core_io.h"
#include "core/dvrcore.h"
#include "log/core_log.h"
#include "log/log.h"
#include "pluginhost/plugin_status.h"

namespace {

std::string NumberAndText(int number) {
  return std::to_string(number) + " - " + dvr::ErrorText(number);
}

// "core.xml" is there but neither it nor its backup loaded, and the status
// report is about to replace both with the defaults: what the operator had
// goes where no save, backup copy or later start touches it.
void KeepUnloadableSettings(const dvr::XmlDocument& document) {
  if (document.FileState() == dvr::XmlFileState::kMissing) return;
  if (document.FileState() == dvr::XmlFileState::kUnreadable) {
    dvr::CoreLog(dvr::kLevelCritical, "Config core.xml cannot be loaded: %s",
                 document.FileProblem().c_str());
  }
  for (const char* name : {"core.xml", "core.xml.bak"}) {
    std::string keptAs;
    const int error = dvr::KeepAside(name, keptAs);
    if (error == 0) {
      dvr::CoreLog(dvr::kLevelCritical, "Config %s kept as %s", name,
                   keptAs.c_str());
    } else if (error != ENOENT) {
      dvr::CoreLog(dvr::kLevelCritical, "Config %s could not be kept aside: %s",
                   name, NumberAndText(error).c_str());
    }
  }
}

// A save that keeps failing is logged once, and once more when it works
// again; the report goes on either way.
void NoteSave(const char* name, bool saved, const dvr::XmlDocument& document,
              bool& failing) {
  if (!saved && !failing) {
    dvr::CoreLog(dvr::kLevelError, "Failed to save %s: %s", name,
                 document.ErrorText().c_str());
  } else if (saved && failing) {
    dvr::CoreLog(dvr::kLevelWarning, "%s saved again", name);
  }
  failing = !saved;
}

}  // namespace

void dvrcore::ReadProductDescription() {
  AssertOnMainThread();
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
  if (!document.LoadWithRecovery("core.xml")) {
    KeepUnloadableSettings(document);
    return;
  }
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
    if (index >= dvr::kLevelSlots || !dvr::IsValidLevel(level)) continue;
    // A saved -1 with a default asks for the default; a default beyond the
    // levels is none. The store keeps the low byte, as the table holds it.
    const int fallback = row.logLevelDefault.value_or(-1);
    const bool hasDefault = fallback >= 0 && fallback <= 100;
    const int saved = level == -1 && hasDefault ? fallback : level;
    levels.SetCurrent(index, saved & 0xFF);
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
  row.logLevel = dvr::LevelOf(levels.Current(), id);
  row.logLevelDefault = dvr::LevelOf(levels.Defaults(), id);
  return row;
}

void dvrcore::WritePluginStatus() {
  dvr::StatusInputs inputs;
  inputs.memoryThrottling = memoryThrottling;
  inputs.coreVersion = coreVersion;
  inputs.core = StatusRowOf(
      CORE_PROVIDER_ID, boost::filesystem::path(exePath).filename().string(), 0,
      0, 0);
  for (const PLUGININFO& plugin : Host().Plugins()) {
    inputs.plugins.push_back(StatusRowOf(plugin.systemID(), plugin.Filename,
                                         plugin.LoadTimeMs, plugin.OpenTimeMs,
                                         plugin.OpenCode));
  }
  inputs.failedPlugins = Host().FailedPlugins();
  const SupervisorIdentity identity = Identity();
  inputs.supervisorFile = identity.file;
  inputs.supervisorVersion = identity.version;

  dvr::XmlDocument document;
  dvr::BuildStatusDocument(inputs, document);
  // A failed durable save keeps the previous "core.xml", and the plugins
  // hear of the report in any case: a failure is only logged.
  NoteSave("core.xml", document.SaveDurably("core.xml"), document,
           coreSaveFailing);
  NoteSave("plugins.xml", document.SaveReplacing("plugins.xml"), document,
           reportSaveFailing);
  dvr::AppendProduct(document, productFamily, coreVersion);
  SendDocument(document, EVT_CONFIG);
}

namespace {

// Sleeps the whole second even when a signal interrupts it.
void SleepOneSecond() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

// Up to three tries in a row, the error number cleared before each. The
// open never waits, and what is not a regular file is refused with the
// answer the size query gives such a file (EPERM): a pipe put in place of
// a document after that query must not hang the start. -1 with errno set.
int OpenForCheck(const std::string& path) {
  int fd = -1;
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    errno = 0;
    fd = dvr::OpenDocument(path);
  }
  if (fd < 0) return -1;
  uint64_t size = 0;
  if (!dvr::RegularFileSize(fd, size)) {
    const int error = errno != 0 ? errno : EPERM;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Reads `size` bytes of `fd` and no more, in chunks: the content is not
// kept. The number of bytes read; errno as the failing read left it.
uint64_t ReadCounting(int fd, uint64_t size) {
  char chunk[16384];
  uint64_t total = 0;
  while (total < size) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<uint64_t>(sizeof chunk, size - total));
    const ssize_t got = read(fd, chunk, want);
    if (got < 0 && errno == EINTR) {
      errno = 0;  // a signal is no read error
      continue;
    }
    if (got <= 0) break;
    total += static_cast<uint64_t>(got);
  }
  return total;
}

// "useraccounts.xml" must exist, hold something and read in full; what it
// says is the plugins' business. Real ones are small: one beyond the
// largest configuration file is refused unread.
std::string CheckAccounts(const std::string& path) {
  boost::system::error_code error;
  const uintmax_t size = boost::filesystem::file_size(path, error);
  if (error) return "useraccounts.xml: " + error.message();
  if (size == 0) return "useraccounts.xml: zero bytes";
  const int fd = OpenForCheck(path);
  if (fd < 0) {
    return "Failed to validate useraccounts.xml: " + NumberAndText(errno);
  }
  if (size > dvr::kLargestConfigFile) {
    close(fd);
    return "Failed to validate useraccounts.xml: " + NumberAndText(EFBIG);
  }
  errno = 0;
  const uint64_t read = ReadCounting(fd, size);
  const int number = errno;
  close(fd);
  if (read != size || number != 0) {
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
      dvr::CoreLog(dvr::kLevelWarning, "%s exists", name);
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
    dvr::CoreLog(dvr::kLevelInfo, "Config core.xml does not exist, first run");
    return "";
  }
  if (error) return leftovers + "Config core.xml: " + error.message();
  if (size == 0) return leftovers + "Config core.xml: zero bytes";
  const int fd = OpenForCheck(path);
  std::FILE* file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
  if (file == nullptr) {
    const int number = errno;
    if (fd >= 0) close(fd);
    return leftovers + "Config core.xml: " + NumberAndText(number);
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
  AssertOnMainThread();
  ConfigurationTexts texts;
  texts.accounts = CheckAccounts(configDirectory + "/useraccounts.xml");
  const std::string leftovers = CheckLeftovers(configDirectory);
  texts.main = CheckMainConfiguration(configDirectory + "/core.xml", leftovers);
  if (texts.accounts.empty() || texts.main.empty()) return texts;

  // Both damaged: the log plugin records it on its own, the supervisor
  // gets ten seconds to stop us, and otherwise we end by SIGUSR1 for it
  // to see.
  RunLogPluginAlone(coreDirectory, texts.accounts + "\n" + texts.main);
  dvr::CoreLog(dvr::kLevelWarning,
               "Config issue detected, pausing core for 10 seconds...");
  for (int second = 0; second < 10 && !StopRequested(); ++second) {
    SleepOneSecond();
    // The stop signal's handler runs here: there is no I/O thread yet.
    io->PollOne();
  }
  // Nothing is loaded and no other thread runs yet: the process just ends.
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the only thread there is.
  if (StopRequested()) std::exit(0);
  raise(SIGUSR1);
  return texts;
}
