#pragma once

// The services every route handler of both servers reaches, gathered once by
// the runtime and handed to each server builder. Copies share the same
// service objects; the record itself never changes.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace qmz {

class PairingManager;
class RtcSessionManager;
class CaptureEngine;
class CommandQueue;
class HostState;
class AIEventHub;
class WindowManager;
class DisplayManager;
class TLSPinHolder;
class AppCatalogue;

struct HostServices {
  std::shared_ptr<PairingManager> pairing;
  std::shared_ptr<RtcSessionManager> rtc;
  std::shared_ptr<CaptureEngine> capture;
  std::shared_ptr<CommandQueue> queue;
  std::shared_ptr<HostState> hostState;
  std::shared_ptr<AIEventHub> eventHub;
  std::shared_ptr<WindowManager> windowManager;
  std::shared_ptr<DisplayManager> displayManager;
  std::shared_ptr<TLSPinHolder> tlsPinHolder;
  std::optional<std::string> hardwareID;  // absent when the machine has none
  std::string localAIToken;               // guards the assistant server
  std::shared_ptr<AppCatalogue> apps;     // running and installed applications, their windows
  std::stop_token stopping = {};          // requested when the runtime stops: waits on outside programs end
};

}  // namespace qmz
