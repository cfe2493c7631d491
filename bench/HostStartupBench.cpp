// Start-up of the host: from constructing the runtime to both servers
// listening (start() returns once they are), with TLS material, token and
// paired devices already on disk, as on every launch after the first.
// Ten runs per configuration; p50 and max.
//
//   build/bench/qmz_host_startup_bench              runtime without desktop services
//   scripts/with-desktop -- build/bench/qmz_host_startup_bench
//                                                   also with the X11 and WebRTC services
//
// The advertisement is pointed at a system bus that does not exist, so
// nothing is published while measuring.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/HostPlatform.hpp"
#include "host/HostRuntime.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
  double constructMs;
  double startMs;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::vector<Sample> measure(const std::filesystem::path& data, bool desktop, int runs) {
  std::vector<Sample> samples;
  for (int i = 0; i < runs + 1; ++i) {
    qmz::HostRuntime::Options options;
    options.dataDirectory = data;
    if (desktop) options.platform = qmz::HostPlatform::system();
    options.logLine = [](bool, const std::string&) {};
    const auto begin = Clock::now();
    qmz::HostRuntime runtime(qmz::AppEnvironment("127.0.0.1", 0, "127.0.0.1", 0, data / "logs"), std::move(options));
    const auto built = Clock::now();
    runtime.start();
    const auto listening = Clock::now();
    if (runtime.boundLanPort() == 0 || runtime.boundAiPort() == 0) std::abort();
    if (i > 0) samples.push_back({ms(built - begin), ms(listening - built)});  // run 0 issues the material
    runtime.stop();
  }
  return samples;
}

void report(const char* name, std::vector<Sample> samples) {
  auto stat = [&](auto field) {
    std::vector<double> values;
    for (const auto& s : samples) values.push_back(field(s));
    std::sort(values.begin(), values.end());
    return std::pair{values[values.size() / 2], values.back()};
  };
  auto [constructP50, constructMax] = stat([](const Sample& s) { return s.constructMs; });
  auto [startP50, startMax] = stat([](const Sample& s) { return s.startMs; });
  auto [totalP50, totalMax] = stat([](const Sample& s) { return s.constructMs + s.startMs; });
  std::printf("%-28s construct p50 %7.2f ms (max %7.2f)  start p50 %7.2f ms (max %7.2f)  total p50 %7.2f ms (max %7.2f)\n",
              name, constructP50, constructMax, startP50, startMax, totalP50, totalMax);
}

}  // namespace

int main() {
  char pattern[] = "/tmp/qmz-startup-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path folder = pattern;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (folder / "no-bus").string()).c_str(), 1);
  constexpr int runs = 10;
  report("runtime alone", measure(folder / "alone", false, runs));
  if (std::getenv("DISPLAY") != nullptr) {
    report("with desktop services", measure(folder / "desktop", true, runs));
  } else {
    std::printf("with desktop services: skipped (no DISPLAY; run under scripts/with-desktop)\n");
  }
  std::filesystem::remove_all(folder);
  return 0;
}
