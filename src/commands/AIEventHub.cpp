#include "commands/AIEventHub.hpp"

#include <string>
#include <vector>

#include "protocol/Json.hpp"

namespace qmz {

AIEventHub::AIEventHub() : registry_(std::make_shared<Registry>()) {}

Uuid AIEventHub::registerSink(std::shared_ptr<EventSink> sink) {
  const Uuid id = Uuid::random();
  {
    std::lock_guard lock(registry_->mutex);
    registry_->sinks.emplace(id, sink);
  }
  // Outside the lock: a sink that is already closed calls back at once.
  sink->setCloseHandler([weakRegistry = std::weak_ptr<Registry>(registry_), id] {
    auto registry = weakRegistry.lock();
    if (!registry) return;
    std::shared_ptr<EventSink> removed;  // released after the lock
    std::lock_guard lock(registry->mutex);
    if (auto it = registry->sinks.find(id); it != registry->sinks.end()) {
      removed = std::move(it->second);
      registry->sinks.erase(it);
    }
  });
  return id;
}

void AIEventHub::broadcast(const AIEvent& event) {
  try {
    std::string text;
    try {
      text = encodeJson(event);
    } catch (...) {
      return;  // not encodable: dropped
    }
    // The fan-out lock only orders broadcasts; the registry lock is never
    // held while a sink runs, so a sink may close (and unregister) itself
    // from inside sendText.
    std::lock_guard order(fanOutMutex_);
    std::vector<std::shared_ptr<EventSink>> sinks;
    {
      std::lock_guard lock(registry_->mutex);
      sinks.reserve(registry_->sinks.size());
      for (const auto& [id, sink] : registry_->sinks) sinks.push_back(sink);
    }
    for (const auto& sink : sinks) {
      try {
        sink->sendText(text);
      } catch (...) {
        // One failing sink does not stop the others; its close removes it.
      }
    }
  } catch (...) {
    // Out of memory or a broken lock: the event is lost, the caller goes on.
  }
}

std::size_t AIEventHub::sinkCount() const {
  std::lock_guard lock(registry_->mutex);
  return registry_->sinks.size();
}

}  // namespace qmz
