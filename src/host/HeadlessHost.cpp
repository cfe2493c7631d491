#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "base/DataFolderLock.hpp"
#include "base/LogText.hpp"
#include "host/HostPlatform.hpp"
#include "host/HostProgram.hpp"
#include "host/HostRuntime.hpp"

namespace qmz {

HostRuntime::Options hostRuntimeOptions(const HostProgramOptions& options) {
  HostRuntime::Options runtimeOptions;
  runtimeOptions.platform = HostPlatform::system();
  if (options.dataDirectory) runtimeOptions.dataDirectory = *options.dataDirectory;
  return runtimeOptions;
}

int runHeadlessHost(const HostProgramOptions& options) {
  // Every thread started from here on inherits the blocked set, so the two
  // signals wait for sigwait below instead of ending the process midway.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Declared before the runtime so that it is released only after the
  // runtime's last write.
  std::optional<DataFolderLock> dataFolder;
  std::unique_ptr<HostRuntime> runtime;
  try {
    dataFolder.emplace(options.dataFolder());
    runtime = std::make_unique<HostRuntime>(options.environment(), hostRuntimeOptions(options));
    runtime->start();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ZiziZuv failed: %s\n", escapeForLog(error.what()).c_str());
    return 1;
  }
  std::printf("[Host] running: device server port %u, assistant server port %u; stop with Ctrl+C or SIGTERM\n",
              static_cast<unsigned>(runtime->boundLanPort()), static_cast<unsigned>(runtime->boundAiPort()));
  std::fflush(stdout);

  int received = 0;
  sigwait(&stopSignals, &received);
  runtime->stop();
  runtime.reset();
  std::printf("[Host] stopped\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace qmz
