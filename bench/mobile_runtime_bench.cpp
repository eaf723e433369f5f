// bench/mobile_runtime_bench.cpp: how long the Android, iOS and HarmonyOS providers take to
// answer discovery and the capability check when their tools hang, and when they answer.
//
// Fake tools on an injected PATH either sleep for good or answer at once (and, for the Android
// check's longest path, java answers late while sdkmanager hangs); each call is timed
// over a few rounds (min, median, max in ms). The goal: every call within the 8 s the target
// and capability routes allow, with the hung tools killed; with answering tools, well under a
// second.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "backend/http/task.h"
#include "backend/runtime/kinds/android/android_provider.h"
#include "backend/runtime/kinds/harmony/harmony_provider.h"
#include "backend/runtime/kinds/ios/ios_provider.h"
#include "bench/bench_support.h"

using namespace quorvanel;
namespace fs = std::filesystem;
using qvbench::Clock;
using qvbench::ms_since;
using qvbench::percentile;

namespace {

void write_tool(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

MobileHost bench_host(const fs::path& bin, const fs::path& home, const std::string& os) {
  Environment env = {{"PATH", bin.string()}, {"HOME", home.string()}};
  return MobileHost{.os_name = os, .base_env = [env] { return env; }, .home = home, .run = run_tool_process};
}

void report(const char* name, int rounds, const std::function<void()>& call) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    call();
    times.push_back(ms_since(t0));
  }
  std::printf("%-40s min %8.0f  median %8.0f  max %8.0f ms\n", name, percentile(times, 0.0), percentile(times, 0.5),
              percentile(times, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const fs::path root = fs::temp_directory_path() / ("mobile-bench-" + std::to_string(::getpid()));
  const fs::path hung = root / "hung";
  const fs::path quick = root / "quick";
  const fs::path mixed = root / "mixed";  // java answers, everything else hangs
  const fs::path home = root / "home";
  fs::create_directories(hung);
  fs::create_directories(quick);
  fs::create_directories(mixed);
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  for (const char* name : {"adb", "emulator", "java", "sdkmanager", "xcrun", "xcode-select", "xcodebuild", "hdc"})
    write_tool(hung / name, "/bin/sleep 1000\n");
  write_tool(quick / "adb", "echo 'List of devices attached'; printf 'R58M\\tdevice\\n'\n");
  write_tool(quick / "emulator", "echo Pixel_7\n");
  write_tool(quick / "java", "echo 'openjdk version \"17.0.2\" 2022-01-18' >&2\n");
  write_tool(quick / "sdkmanager", "echo 'Installed packages:'; echo '  platforms;android-35 | 1'; echo '  build-tools;35.0.0 | 1'\n");
  write_tool(quick / "xcode-select", "echo /Applications/Xcode.app/Contents/Developer\n");
  write_tool(quick / "xcodebuild", "echo 'Xcode 15.2'\n");
  write_tool(quick / "xcrun", "echo '{\"devices\":{}, \"runtimes\":[]}'\n");
  write_tool(quick / "hdc", "echo FMR0223C13000649\n");
  for (const char* name : {"adb", "emulator", "sdkmanager"}) write_tool(mixed / name, "/bin/sleep 1000\n");
  write_tool(mixed / "java", "/bin/sleep 3.5; echo 'openjdk version \"17.0.2\" 2022-01-18' >&2\n");

  {
    std::printf("-- java answers after 3.5 s, sdkmanager hangs, no SDK folder\n");
    AndroidRuntimeProvider android(bench_host(mixed, home, "linux"));
    report("android check_capability (sdkmanager)", rounds,
           [&] { http::block_on(android.check_capability(nlohmann::json::object())); });
  }
  for (const auto& [label, bin] : {std::pair<const char*, fs::path>{"hung", hung}, {"answering", quick}}) {
    std::printf("-- tools %s\n", label);
    AndroidRuntimeProvider android(bench_host(bin, home, "linux"));
    iOSRuntimeProvider ios(bench_host(bin, home, "macos"));
    HarmonyRuntimeProvider harmony(bench_host(bin, home, "linux"));
    const auto options = nlohmann::json::object();
    report("android discover_targets", rounds, [&] { http::block_on(android.discover_targets(options)); });
    report("android check_capability (sdkmanager)", rounds, [&] { http::block_on(android.check_capability(options)); });
    report("ios discover_targets (macos)", rounds, [&] { http::block_on(ios.discover_targets(options)); });
    report("ios check_capability (macos)", rounds, [&] { http::block_on(ios.check_capability(options)); });
    report("harmony discover_targets", rounds, [&] { http::block_on(harmony.discover_targets(options)); });
    report("harmony check_capability", rounds, [&] { http::block_on(harmony.check_capability(options)); });
  }
  fs::remove_all(root);
  return 0;
}
