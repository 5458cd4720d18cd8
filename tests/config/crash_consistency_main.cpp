// xml_crash_test [KILLS [SEED]]: kills a process saving a document KILLS
// times (default 1000) at random moments and checks after each kill that
// the old or the new document can be recovered. Run by ./dev crash-test.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "config/crash_consistency.h"
#include "support/temp_dir.h"

int main(int argc, char** argv) {
  if (argc > 3) {
    std::fprintf(stderr, "usage: %s [KILLS [SEED]]\n", argv[0]);
    return 2;
  }
  char* end = nullptr;
  const long kills = argc > 1 ? std::strtol(argv[1], &end, 10) : 1000;
  if ((argc > 1 && *end != '\0') || kills < 1 || kills > 1000000) {
    std::fprintf(stderr, "%s: KILLS must be a number from 1 to 1000000\n",
                 argv[0]);
    return 2;
  }
  const auto seed =
      argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10))
               : std::random_device()();
  const dvr::test::TempDir directory;
  const dvr::test::CrashFigures figures = dvr::test::RunCrashRounds(
      directory.path(), static_cast<int>(kills), seed);
  std::printf("xml_crash_test: %s\n",
              dvr::test::DescribeCrashFigures(figures, seed).c_str());
  return figures.survived == kills ? 0 : 1;
}
