// The core's entry point: started by the supervisor with the inherited
// ipc pipe's descriptor as its only argument.
#include <cstdio>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "core/command_line.h"
#include "core/core_version.h"
#include "core/crash_report.h"
#include "core/dvrcore.h"
#include "core/wx_base_library.h"

namespace {

// The core object lives in this frame; it is destroyed after the wx base
// library has been shut down, and without that shutdown when Init fails.
int RunCore(const std::string& exePath, int descriptor) {
  dvrcore core(exePath);
  if (!core.Init(descriptor)) {
    std::fputs("failed to initialize core\n", stderr);
    return 2;
  }
  core.Start();
  dvr::ShutdownWxBase();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // First of all: whatever crashes from here on is named.
  dvr::InstallCrashReport();
  dvr::EnterCoreThread(dvr::ThreadRole::kMain);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const dvr::CommandLine line = dvr::ScanCommandLine(args);
  if (line.help) {
    std::fprintf(stderr, "core version %s\n", GetCoreVersion());
    std::fprintf(stderr, "Usage: %s <pipe>\n", argc > 0 ? argv[0] : "");
    return 0;
  }

  dvr::InitializeWxBase();

  boost::system::error_code error;
  const boost::filesystem::path exe =
      boost::filesystem::canonical("/proc/self/exe", error);
  if (error) {
    std::fputs("failed to find canonical path\n", stderr);
    return 1;
  }
  return RunCore(exe.string(), line.descriptor);
}
