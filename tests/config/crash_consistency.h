#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dvr::test {

// What the rounds of RunCrashRounds found. A round survived when the file
// recovered to exactly one of the two documents, byte for byte.
struct CrashFigures {
  int kills = 0;
  int survived = 0;
  // Where the kill left the documents, before recovery.
  int fileAlone = 0;                  // the file without a backup
  int withBackup = 0;                 // the file and its backup
  int backupOnly = 0;                 // the backup in place of the file
  int pendingLeft = 0;                // a new text not yet renamed into place
  std::vector<std::string> failures;  // the first few lost rounds
};

// Saves one document to `directory`/settings.xml, then `kills` times forks
// a child that saves two documents to it in turn, without end, kills it
// with SIGKILL a random 0.2 to 6 ms (drawn from `seed`) after it started,
// recovers the file with LoadWithRecovery and compares.
CrashFigures RunCrashRounds(const std::string& directory, int kills,
                            uint32_t seed);

// One line: the kills survived, the seed, and where the kills landed.
std::string DescribeCrashFigures(const CrashFigures& figures, uint32_t seed);

}  // namespace dvr::test
