#pragma once

// Keeps the recordings folder within its limits: per camera a maximum age
// (a file whose end, its last write, is older goes), and for the folder a
// disk budget (at most so many bytes of recordings, at least so many bytes
// free on its file system). The oldest files go first, across cameras for
// the budget. Only files named by RecordingFileName in their camera's
// folder are ever deleted, never one being written.
//
// The clock, the free-space figure and the folder are given, so that tests
// need neither a full disk nor a wait. One thread at a time (the
// recorder's writer thread); nothing here logs: the caller logs the pass.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "camera_list.h"

namespace dvr::media {

struct RetentionRules {
  std::map<std::string, std::chrono::seconds> maxAges;  // by camera name
  RecordingBudget budget;
};

// What one pass did.
struct RetentionPass {
  uint64_t files = 0;  // deleted
  uint64_t bytes = 0;
  std::string oldest;  // the names of the oldest and newest deleted
  std::string newest;
  std::string reasons;  // "older than 14d; recordings above 2.0 GiB"
  // The budget is still not met and only files being written are left.
  bool budgetUnmet = false;
  std::string unmetReason;
};

class Retention {
 public:
  using Now = std::function<int64_t()>;  // microseconds since 1970
  // Bytes free for an unprivileged writer on the folder's file system;
  // nothing when unknown.
  using FreeSpace = std::function<std::optional<uint64_t>(const std::string&)>;

  explicit Retention(std::string folder, Now now = SystemNow,
                     FreeSpace freeSpace = StatvfsFreeSpace);

  // Deletes what the rules say must go. `writing` holds the paths of open
  // files, as folder + "/" + camera + "/" + name.
  RetentionPass Run(const RetentionRules& rules,
                    const std::set<std::string>& writing);

  static int64_t SystemNow();
  static std::optional<uint64_t> StatvfsFreeSpace(const std::string& folder);

 private:
  std::string folder;
  Now now;
  FreeSpace freeSpace;
};

// "14d", "12h", "90m", "45s": the largest unit that divides `age`.
std::string AgeText(std::chrono::seconds age);
// "2.0 GiB", "512.0 MiB", "300 bytes".
std::string ByteText(uint64_t bytes);

}  // namespace dvr::media
