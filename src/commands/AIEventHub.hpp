#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "base/EventSink.hpp"
#include "protocol/AssistantRecords.hpp"
#include "protocol/Uuid.hpp"

namespace qmz {

/// Fans assistant events out to every open event socket of both servers. The
/// event routes register each socket after the upgrade; the command queue and
/// the runtime broadcast. One hub per host.
class AIEventHub {
 public:
  AIEventHub();

  AIEventHub(const AIEventHub&) = delete;
  AIEventHub& operator=(const AIEventHub&) = delete;

  /// Stores the sink under a new random identifier and removes it again when
  /// the sink reports that it closed (at once if it already has). Callers
  /// need not keep the identifier.
  Uuid registerSink(std::shared_ptr<EventSink> sink);

  /// Encodes the event as one JSON text and queues it on every registered
  /// sink. An event that cannot be encoded is dropped. Never throws, never
  /// waits on the network; callable from any thread. Concurrent broadcasts
  /// reach every sink in the same order.
  void broadcast(const AIEvent& event);

  /// Sinks registered and not yet closed.
  std::size_t sinkCount() const;

 private:
  struct Registry {
    mutable std::mutex mutex;                               // guards `sinks`
    std::map<Uuid, std::shared_ptr<EventSink>> sinks;       // open sinks by registration id
  };

  std::shared_ptr<Registry> registry_;  // close handlers hold it weakly
  std::mutex fanOutMutex_;              // one broadcast at a time, so every sink sees the same order
};

}  // namespace qmz
