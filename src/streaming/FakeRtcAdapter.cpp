#include "streaming/FakeRtcAdapter.hpp"

#include <utility>

namespace qmz {
namespace {

// Set while the fake delivers what the library would deliver on one of its
// threads (a message, a connection callback): the real library ends the
// process when such a thread waits for another of its threads.
thread_local bool libraryDelivery = false;

// Sets the flag for one scope and restores its earlier value afterwards, so a nested delivery
// leaves it set until the outermost one ends.
class DeliveringAsLibrary {
 public:
  DeliveringAsLibrary() : previous_(std::exchange(libraryDelivery, true)) {}
  ~DeliveringAsLibrary() { libraryDelivery = previous_; }
  DeliveringAsLibrary(const DeliveringAsLibrary&) = delete;
  DeliveringAsLibrary& operator=(const DeliveringAsLibrary&) = delete;

 private:
  bool previous_;
};

// The peer's observer, called as the library calls it.
class LibraryThreadObserver final : public RtcConnectionObserver {
 public:
  explicit LibraryThreadObserver(std::shared_ptr<RtcConnectionObserver> inner) : inner_(std::move(inner)) {}
  // Each callback runs the peer's observer under the flag, so connection calls made from inside it
  // land in callsOnLibraryThread.
  void onConnectionState(RtcPeerState state) override {
    DeliveringAsLibrary delivering;
    inner_->onConnectionState(state);
  }
  void onIceConnectionState(RtcIceConnectionState state) override {
    DeliveringAsLibrary delivering;
    inner_->onIceConnectionState(state);
  }
  void onIceGatheringState(RtcIceGatheringState state) override {
    DeliveringAsLibrary delivering;
    inner_->onIceGatheringState(state);
  }
  void onLocalCandidate() override {
    DeliveringAsLibrary delivering;
    inner_->onLocalCandidate();
  }
  void onDataChannel(std::shared_ptr<RtcDataChannel> channel) override {
    DeliveringAsLibrary delivering;
    inner_->onDataChannel(std::move(channel));
  }

 private:
  std::shared_ptr<RtcConnectionObserver> inner_;
};

}  // namespace

void FakeRtcDataChannel::send(std::span<const std::uint8_t> data, bool binary) {
  std::lock_guard lock(mutex_);
  sent_.emplace_back(std::string(data.begin(), data.end()), binary);
}

void FakeRtcDataChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

void FakeRtcDataChannel::setMessageHandler(MessageHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

// The handler is copied and the lock released before calling it, so the handler can call send or
// setMessageHandler on this channel without waiting on this lock.
void FakeRtcDataChannel::receive(const std::string& bytes, bool binary) {
  MessageHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  DeliveringAsLibrary delivering;
  if (handler) handler(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), binary);
}

std::vector<std::pair<std::string, bool>> FakeRtcDataChannel::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

bool FakeRtcDataChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool FakeRtcDataChannel::hasHandler() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(handler_);
}

// Pixel data and size are ignored; only the timestamp is kept.
void FakeRtcVideoSource::pushBgraFrame(const std::uint8_t*, int, int, int, std::int64_t timestampMicros) {
  std::lock_guard lock(mutex_);
  frameTimes_.push_back(timestampMicros);
}

void FakeRtcVideoSource::adaptOutputFormat(int width, int height, int fps) {
  std::lock_guard lock(mutex_);
  format_ = Format{width, height, fps};
}

std::optional<FakeRtcVideoSource::Format> FakeRtcVideoSource::lastFormat() const {
  std::lock_guard lock(mutex_);
  return format_;
}

int FakeRtcVideoSource::framesPushed() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(frameTimes_.size());
}

std::vector<std::int64_t> FakeRtcVideoSource::frameTimes() const {
  std::lock_guard lock(mutex_);
  return frameTimes_;
}

void FakeRtcConnection::setObserver(std::shared_ptr<RtcConnectionObserver> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

// The call is noted before the failure check, so a refused offer is still listed; throwing leaves
// the stored offers unchanged.
void FakeRtcConnection::setRemoteOffer(const std::string& sdp) {
  std::lock_guard lock(mutex_);
  noteCallLocked();
  if (failRemoteOffer) throw RtcError("refused offer");
  remoteOffers_.push_back(sdp);
}

bool FakeRtcConnection::hasRemoteDescription() {
  std::lock_guard lock(mutex_);
  noteCallLocked();
  return !remoteOffers_.empty();
}

std::string FakeRtcConnection::createAnswer() {
  std::lock_guard lock(mutex_);
  noteCallLocked();
  return answerSDP;
}

// The hook runs after the lock is released so that it can call back into this connection.
void FakeRtcConnection::setLocalAnswer(const std::string& sdp) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    noteCallLocked();
    local_ = sdp;
    hook = onSetLocalAnswer;
  }
  if (hook) hook();
}

// Gives nullopt until setLocalAnswer ran, then that answer with `localCandidates` appended.
std::optional<std::string> FakeRtcConnection::localDescription() {
  std::lock_guard lock(mutex_);
  noteCallLocked();
  if (!local_) return std::nullopt;
  return *local_ + localCandidates;
}

RtcIceGatheringState FakeRtcConnection::iceGatheringState() {
  std::lock_guard lock(mutex_);
  noteCallLocked();
  return gatheringComplete ? RtcIceGatheringState::complete : RtcIceGatheringState::gathering;
}

// `done` is called at once on the calling thread, always with true, after the lock is released.
void FakeRtcConnection::addIceCandidate(const std::string& candidate, int sdpMLineIndex,
                                        const std::optional<std::string>& sdpMid, std::function<void(bool)> done) {
  {
    std::lock_guard lock(mutex_);
    noteCallLocked();
    candidates_.push_back({candidate, sdpMLineIndex, sdpMid});
  }
  if (done) done(true);
}

void FakeRtcConnection::addVideoTrack(const std::string& trackID, const std::string& streamID) {
  std::lock_guard lock(mutex_);
  noteCallLocked();
  tracks_.push_back(trackID + "/" + streamID);
}

int FakeRtcConnection::setVideoEncodingLimits(const RtcVideoEncodingLimits& limits) {
  std::lock_guard lock(mutex_);
  noteCallLocked();
  limits_.push_back(limits);
  return 1;
}

void FakeRtcConnection::setStartBitrate(int) {
  std::lock_guard lock(mutex_);
  noteCallLocked();
}

// Each call takes the oldest queued report; once the queue is empty, the report is empty.
std::vector<RtcStatistic> FakeRtcConnection::statistics() {
  std::lock_guard lock(mutex_);
  noteCallLocked();
  if (reports.empty()) return {};
  auto report = std::move(reports.front());
  reports.pop_front();
  return report;
}

// close is counted but not noted as a call. The closed state goes to the observer outside the lock
// and under the flag.
void FakeRtcConnection::close() {
  std::shared_ptr<RtcConnectionObserver> observer;
  {
    std::lock_guard lock(mutex_);
    ++closes_;
    observer = observer_;
  }
  // The library reports the closed state on its signalling thread.
  if (observer) LibraryThreadObserver(observer).onConnectionState(RtcPeerState::closed);
}

// Each call wraps the observer anew, so callbacks a test fires through it run as library
// deliveries. It gives null while no observer is set.
std::shared_ptr<RtcConnectionObserver> FakeRtcConnection::observer() const {
  std::lock_guard lock(mutex_);
  if (!observer_) return nullptr;
  return std::make_shared<LibraryThreadObserver>(observer_);
}

std::vector<std::string> FakeRtcConnection::remoteOffers() const {
  std::lock_guard lock(mutex_);
  return remoteOffers_;
}

std::vector<FakeRtcConnection::AddedCandidate> FakeRtcConnection::addedCandidates() const {
  std::lock_guard lock(mutex_);
  return candidates_;
}

std::vector<RtcVideoEncodingLimits> FakeRtcConnection::limits() const {
  std::lock_guard lock(mutex_);
  return limits_;
}

std::vector<std::string> FakeRtcConnection::tracks() const {
  std::lock_guard lock(mutex_);
  return tracks_;
}

int FakeRtcConnection::closeCount() const {
  std::lock_guard lock(mutex_);
  return closes_;
}

std::vector<std::string> FakeRtcConnection::callsAfterClose() const {
  std::lock_guard lock(mutex_);
  return callsAfterClose_;
}

std::vector<std::string> FakeRtcConnection::callsOnLibraryThread() const {
  std::lock_guard lock(mutex_);
  return callsOnLibraryThread_;
}

bool FakeRtcConnection::deliveringAsLibrary() { return libraryDelivery; }

// Must run with mutex_ held. One call can be listed both after close and on a library thread; the
// recorded name is the caller's function name.
void FakeRtcConnection::noteCallLocked(std::source_location where) {
  if (closes_ > 0) callsAfterClose_.emplace_back(where.function_name());
  if (libraryDelivery) callsOnLibraryThread_.emplace_back(where.function_name());
}

// The failure flag throws before anything is recorded. onCreate sees the connection before it is
// listed. `connections` keeps plain pointers while the caller owns each connection, so they are
// usable only while the caller keeps it.
std::unique_ptr<RtcConnection> FakeRtcEngine::createConnection(const RtcTransportConfiguration& configuration) {
  if (failCreation) throw RtcError("no connection");
  configurations.push_back(configuration);
  auto connection = std::make_unique<FakeRtcConnection>();
  if (onCreate) onCreate(*connection);
  connections.push_back(connection.get());
  return connection;
}

}  // namespace qmz
