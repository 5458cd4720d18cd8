// Feeds the same bytes to the core's XML loads: as a settings file read by
// name and through a file already open and read from, as a backup that
// recovery puts in its place, as a file beside a backup, and as a
// log-level delta applied to a level table.
//
// A load that accepts a document must have kept it within the nesting
// limit; recovery must agree with the plain load and leave the files as it
// promises: the file wins when it loads and its backup goes, otherwise the
// backup that loads takes its place, and two that fail are both kept.
// Small inputs are also parsed by TinyXML itself in the two named
// encodings, to check that the guard's limit follows the one given.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/magic.h>
#include <string>
#include <utility>
#include <vector>

#include <tinyxml.h>

#include "config/level_delta_document.h"
#include "config/xml_depth.h"
#include "config/xml_file.h"
#include "fuzz/fuzz_check.h"
#include "log/level_table.h"
#include "log/log_level_delta.h"
#include "tests/support/xml_tree.h"

namespace {

// TinyXML alone recurses once per level: only inputs this small go to it
// without the guard.
constexpr std::size_t kMaxUnguarded = 8192;
constexpr std::size_t kPadding = 64;

constexpr char kGoodDocument[] =
    "<Qorv Delta=\"0\"><Memory Throttling=\"1\"/></Qorv>";
constexpr char kBrokenDocument[] = "<Qorv><Memory";

std::string Printed(const TiXmlDocument& document) {
  TiXmlPrinter printer;
  document.Accept(&printer);
  return printer.Str();
}

bool Exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

void Write(const std::string& path, const std::string& content) {
  FILE* file = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(file != nullptr);
  FUZZ_CHECK(std::fwrite(content.data(), 1, content.size(), file) ==
             content.size());
  FUZZ_CHECK(std::fclose(file) == 0);
}

std::string Read(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  FUZZ_CHECK(file != nullptr);
  std::string content;
  char chunk[4096];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    content.append(chunk, got);
  }
  std::fclose(file);
  return content;
}

// One directory for the whole campaign: in memory when the machine has
// it, since every input writes and renames files several times; inside
// the working directory that fuzz/run.sh gives each target when that is in
// memory already, so that it goes with the campaign's directory.
std::string& DirectoryName() {
  static std::string directory;
  return directory;
}

void RemoveDirectory() {
  const std::string& directory = DirectoryName();
  for (const char* name : {"/settings.xml", "/settings.xml.bak"}) {
    static_cast<void>(unlink((directory + name).c_str()));
  }
  static_cast<void>(rmdir(directory.c_str()));
}

const std::string& Directory() {
  std::string& directory = DirectoryName();
  if (!directory.empty()) return directory;
  struct statfs here {};
  const bool inMemory = statfs(".", &here) == 0 && here.f_type == TMPFS_MAGIC;
  for (const char* base : {inMemory ? "." : "/dev/shm", "."}) {
    std::string pattern = std::string(base) + "/xml_load.XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) {
      directory = pattern;
      std::atexit(RemoveDirectory);
      return directory;
    }
  }
  FUZZ_CHECK(!directory.empty());
  return directory;
}

void CheckAccepted(const dvr::XmlDocument& document) {
  FUZZ_CHECK(document.ErrorCode() == dvr::kXmlNoError);
  FUZZ_CHECK(!document.Error());
  FUZZ_CHECK(dvr::test::MarkupDepth(&document) <= document.MaxParseDepth());
}

// TinyXML's own parse in a named encoding against the guard at its depth
// (xml_depth_fuzzer checks the detected encoding).
void CheckEncodings(const std::string& text) {
  std::string padded = text.substr(0, text.find('\0'));
  padded.append(kPadding, '\0');
  for (const TiXmlEncoding encoding :
       {TIXML_ENCODING_UTF8, TIXML_ENCODING_LEGACY}) {
    TiXmlDocument reference;
    reference.Parse(padded.c_str(), nullptr, encoding);
    const int depth = dvr::test::MarkupDepth(&reference);
    dvr::XmlDocument within;
    within.SetMaxParseDepth(depth);
    within.Parse(padded.c_str(), nullptr, encoding);
    FUZZ_CHECK(within.ErrorId() == reference.ErrorId());
    FUZZ_CHECK(dvr::test::MarkupDepth(&within) == depth);
    if (depth > 0) {
      dvr::XmlDocument below;
      below.SetMaxParseDepth(depth - 1);
      FUZZ_CHECK(below.Parse(padded.c_str(), nullptr, encoding) == nullptr);
      FUZZ_CHECK(below.ErrorCode() == dvr::kXmlNestedTooDeepError);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string file = Directory() + "/settings.xml";
  const std::string backup = file + ".bak";

  // The file by name.
  Write(file, text);
  static_cast<void>(unlink(backup.c_str()));
  dvr::XmlDocument plain;
  const bool loaded = plain.Load(file);
  FUZZ_CHECK(loaded == (plain.ErrorCode() == dvr::kXmlNoError));
  if (loaded) CheckAccepted(plain);

  // The same file already open and partly read: the load reads it from
  // its start, as the configuration check hands it over.
  {
    FILE* open = std::fopen(file.c_str(), "rb");
    FUZZ_CHECK(open != nullptr);
    char skipped[7];
    static_cast<void>(std::fread(skipped, 1, sizeof skipped, open));
    dvr::XmlDocument fromOpen;
    FUZZ_CHECK(fromOpen.Load(open) == loaded);
    std::fclose(open);
    FUZZ_CHECK(fromOpen.ErrorCode() == plain.ErrorCode());
    if (loaded) FUZZ_CHECK(Printed(fromOpen) == Printed(plain));
  }

  // Recovery with no backup agrees with the load and keeps the file; when
  // the file fails, the missing backup is the last error.
  dvr::XmlDocument recovered;
  FUZZ_CHECK(recovered.LoadWithRecovery(file) == loaded);
  FUZZ_CHECK(recovered.ErrorCode() ==
             (loaded ? dvr::kXmlNoError : dvr::kXmlOpeningFileError));
  FUZZ_CHECK(Read(file) == text);

  // The same bytes as the only backup: they take the file's place when
  // they load, and stay where they are when they do not.
  static_cast<void>(unlink(file.c_str()));
  Write(backup, text);
  dvr::XmlDocument fromBackup;
  FUZZ_CHECK(fromBackup.LoadWithRecovery(file) == loaded);
  FUZZ_CHECK(fromBackup.ErrorCode() == plain.ErrorCode());
  if (loaded) {
    CheckAccepted(fromBackup);
    FUZZ_CHECK(Printed(fromBackup) == Printed(plain));
    FUZZ_CHECK(!Exists(backup));
    FUZZ_CHECK(Read(file) == text);
  } else {
    FUZZ_CHECK(!Exists(file));
    FUZZ_CHECK(Read(backup) == text);
  }

  // Beside a good backup: the file wins when it loads and the backup goes;
  // otherwise the backup takes its place.
  Write(file, text);
  Write(backup, kGoodDocument);
  dvr::XmlDocument besideGood;
  FUZZ_CHECK(besideGood.LoadWithRecovery(file));
  CheckAccepted(besideGood);
  FUZZ_CHECK(!Exists(backup));
  FUZZ_CHECK(Read(file) == (loaded ? text : std::string(kGoodDocument)));
  if (loaded) FUZZ_CHECK(Printed(besideGood) == Printed(plain));

  // As the backup of a broken file: it takes the file's place when it
  // loads; when it does not, both files stay as they were.
  Write(file, kBrokenDocument);
  Write(backup, text);
  dvr::XmlDocument besideBroken;
  FUZZ_CHECK(besideBroken.LoadWithRecovery(file) == loaded);
  FUZZ_CHECK(besideBroken.ErrorCode() == plain.ErrorCode());
  if (loaded) {
    FUZZ_CHECK(Printed(besideBroken) == Printed(plain));
    FUZZ_CHECK(!Exists(backup));
    FUZZ_CHECK(Read(file) == text);
  } else {
    FUZZ_CHECK(Read(file) == kBrokenDocument);
    FUZZ_CHECK(Read(backup) == text);
  }
  static_cast<void>(unlink(backup.c_str()));

  // A delta document applied to a level table.
  const std::vector<dvr::LevelSetting> rows = dvr::ReadLevelDelta(text);
  dvr::LevelTable levels;
  dvr::LevelTable defaults;
  for (std::size_t i = 0; i < dvr::kLevelSlots; ++i) {
    levels[i].store(static_cast<int8_t>(i % 3 == 0 ? dvr::kNoLevel : 50));
    defaults[i].store(static_cast<int8_t>(i % 2 == 0 ? dvr::kNoLevel : 20));
  }
  dvr::ApplyLevelSettings(rows, levels, defaults);
  for (const auto& level : levels) {
    const int8_t value = level.load();
    FUZZ_CHECK(value >= dvr::kNoLevel && value <= 100);
  }

  if (size <= kMaxUnguarded) CheckEncodings(text);
  return 0;
}
