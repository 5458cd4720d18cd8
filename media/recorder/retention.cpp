#include "retention.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <vector>

#include "recording_names.h"

namespace dvr::media {
namespace {

struct FoundFile {
  std::string path;
  std::string name;
  int64_t start = 0;  // seconds, from the name
  int number = 1;
  int64_t end = 0;  // microseconds, the last write
  uint64_t size = 0;
  bool writing = false;
  bool deleted = false;
};

std::vector<std::string> Entries(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

// The recorder's own files: a regular file named after its folder.
std::vector<FoundFile> FindRecordings(const std::string& folder,
                                      const std::set<std::string>& writing) {
  std::vector<FoundFile> found;
  for (const std::string& camera : Entries(folder)) {
    std::string cameraFolder = folder;
    cameraFolder += '/';
    cameraFolder += camera;
    for (const std::string& name : Entries(cameraFolder)) {
      const auto parsed = ParseRecordingFileName(name);
      if (!parsed || parsed->camera != camera) continue;
      FoundFile file;
      file.path = cameraFolder;
      file.path += '/';
      file.path += name;
      struct stat status {};
      if (lstat(file.path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        continue;
      }
      file.name = name;
      file.start = parsed->startSecond;
      file.number = parsed->number;
      file.end = static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000 +
                 status.st_mtim.tv_nsec / 1000;
      file.size = static_cast<uint64_t>(status.st_size);
      file.writing = writing.count(file.path) != 0;
      found.push_back(file);
    }
  }
  std::sort(found.begin(), found.end(),
            [](const FoundFile& a, const FoundFile& b) {
              return std::tie(a.start, a.number, a.name) <
                     std::tie(b.start, b.number, b.name);
            });
  return found;
}

void AddReason(std::string& reasons, const std::string& reason) {
  if (reasons.find(reason) != std::string::npos) return;
  if (!reasons.empty()) reasons += "; ";
  reasons += reason;
}

}  // namespace

std::string AgeText(std::chrono::seconds age) {
  const long long seconds = age.count();
  const struct {
    long long size;
    const char* unit;
  } units[] = {{86400, "d"}, {3600, "h"}, {60, "m"}};
  for (const auto& u : units) {
    if (seconds >= u.size && seconds % u.size == 0) {
      return std::to_string(seconds / u.size) + u.unit;
    }
  }
  return std::to_string(seconds) + "s";
}

std::string ByteText(uint64_t bytes) {
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  double value = static_cast<double>(bytes) / 1024;
  int unit = 0;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

Retention::Retention(std::string folderPath, Now clock, FreeSpace space)
    : folder(std::move(folderPath)),
      now(std::move(clock)),
      freeSpace(std::move(space)) {}

int64_t Retention::SystemNow() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<uint64_t> Retention::StatvfsFreeSpace(const std::string& path) {
  struct statvfs figures {};
  if (statvfs(path.c_str(), &figures) != 0) return std::nullopt;
  return static_cast<uint64_t>(figures.f_bavail) *
         static_cast<uint64_t>(figures.f_frsize);
}

RetentionPass Retention::Run(const RetentionRules& rules,
                             const std::set<std::string>& writing) {
  RetentionPass pass;
  std::vector<FoundFile> files = FindRecordings(folder, writing);
  auto remove = [&](FoundFile& file, const std::string& reason) {
    // A file already gone counts as deleted by someone else, not by us.
    if (unlink(file.path.c_str()) != 0) {
      file.deleted = true;
      return;
    }
    file.deleted = true;
    ++pass.files;
    pass.bytes += file.size;
    if (pass.oldest.empty()) pass.oldest = file.name;
    pass.newest = file.name;
    AddReason(pass.reasons, reason);
  };

  const int64_t nowMicros = now();
  for (FoundFile& file : files) {
    const std::string camera = ParseRecordingFileName(file.name)->camera;
    const auto age = rules.maxAges.find(camera);
    if (file.writing || age == rules.maxAges.end() ||
        age->second.count() <= 0) {
      continue;
    }
    const int64_t limit = static_cast<int64_t>(age->second.count()) * 1000000;
    if (nowMicros - file.end > limit) {
      remove(file, "older than " + AgeText(age->second));
    }
  }

  uint64_t total = 0;
  for (const FoundFile& file : files) {
    if (!file.deleted) total += file.size;
  }
  const RecordingBudget& budget = rules.budget;
  std::optional<uint64_t> free;
  if (budget.minFreeBytes > 0) free = freeSpace(folder);
  uint64_t freed = 0;
  auto overBudget = [&]() -> std::string {
    if (budget.maxBytes > 0 && total > budget.maxBytes) {
      return "recordings above " + ByteText(budget.maxBytes);
    }
    if (free && *free + freed < budget.minFreeBytes) {
      return "free space below " + ByteText(budget.minFreeBytes);
    }
    return {};
  };
  for (FoundFile& file : files) {
    const std::string reason = overBudget();
    if (reason.empty()) break;
    if (file.deleted || file.writing) continue;
    const uint64_t before = pass.bytes;
    remove(file, reason);
    total -= file.size;
    freed += pass.bytes - before;
  }
  pass.unmetReason = overBudget();
  pass.budgetUnmet = !pass.unmetReason.empty();
  return pass;
}

}  // namespace dvr::media
