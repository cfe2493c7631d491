/*
 * Implements the host's WebRTC engine and connections on top of the native WebRTC library.
 * EngineImpl starts the network, worker and signalling threads and one peer-connection factory,
 * and every ConnectionImpl shares that EngineState. Connection calls are marshalled onto the
 * signalling thread and run only while the connection is open; any blocking call made from a
 * library thread is refused and reported to the engine's owner instead. Asynchronous library
 * results come back through observer objects that fulfil promises, which the caller waits on for
 * at most ten seconds. Captured BGRA frames enter through VideoSourceImpl and are scaled and
 * converted to I420 by ScreenTrackSource, while connection events reach the host's observer
 * through ForwardingObserver.
 */
#include <malloc.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "api/audio_codecs/builtin_audio_decoder_factory.h"
#include "api/audio_codecs/builtin_audio_encoder_factory.h"
#include "api/create_peerconnection_factory.h"
#include "api/data_channel_interface.h"
#include "api/function_view.h"
#include "api/jsep.h"
#include "api/peer_connection_interface.h"
#include "api/rtp_parameters.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtc_stats_report.h"
#include "api/task_queue/task_queue_base.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "common_video/include/video_frame_buffer_pool.h"
#include "media/base/adapted_video_track_source.h"
#include "media/engine/internal_decoder_factory.h"
#include "modules/audio_device/include/fake_audio_device.h"
#include "p2p/base/basic_packet_socket_factory.h"
#include "p2p/client/basic_port_allocator.h"
#include "rtc_base/fake_network.h"
#include "rtc_base/logging.h"
#include "rtc_base/ssl_adapter.h"
#include "rtc_base/thread.h"
#include "libyuv/convert.h"
#include "libyuv/scale_argb.h"
#include "base/LogText.hpp"
#include "base/ThreadName.hpp"
#include "streaming/RtcAdapter.hpp"
#include "streaming/WebRtcEncoderFactory.hpp"

namespace qmz {
namespace {

// How long a blocking call waits for the library before giving up.
constexpr auto libraryTimeout = std::chrono::seconds(10);

// Bounds every wait for a library callback: when the promise has no value within libraryTimeout,
// an RtcError naming the call is thrown instead of blocking forever.
template <typename T>
T waitFor(std::future<T>& future, const char* what) {
  if (future.wait_for(libraryTimeout) != std::future_status::ready) {
    throw RtcError(std::string(what) + ": no answer from the WebRTC library");
  }
  return future.get();
}

// --- video intake -----------------------------------------------------------

class ScreenTrackSource : public rtc::AdaptedVideoTrackSource {
 public:
  // Two pooled frames: a third frame while both are with the encoder is
  // dropped instead of queued.
  ScreenTrackSource() : pool_(false, 2) {}

  // The announced size, or the captured size until one is announced, is the target given to
  // AdaptFrame, which may drop the frame (frame-rate limit) or choose a smaller output size.
  void push(const std::uint8_t* pixels, int stride, int width, int height, std::int64_t timestampUs) {
    int targetWidth = width;
    int targetHeight = height;
    {
      std::lock_guard lock(formatMutex_);
      // A zero width means nothing was announced yet; the height is always taken together with the
      // width.
      if (targetWidth_ > 0) {
        targetWidth = targetWidth_;
        targetHeight = targetHeight_;
      }
    }
    int outWidth = 0, outHeight = 0, cropWidth = 0, cropHeight = 0, cropX = 0, cropY = 0;
    if (!AdaptFrame(targetWidth, targetHeight, timestampUs, &outWidth, &outHeight, &cropWidth, &cropHeight, &cropX,
                    &cropY)) {
      return;
    }
    // Pushes from different threads are serialised here because the pool and the scratch buffer
    // are shared.
    std::lock_guard lock(convertMutex_);
    auto buffer = pool_.CreateI420Buffer(outWidth, outHeight);
    // The pool returns nothing while both of its buffers are still held downstream, so the frame
    // is counted as dropped.
    if (!buffer) {
      OnFrameDropped();
      return;
    }
    // Scale straight from the grabbed pixels to what the encoder takes (the
    // announced size, or less when the encoder asks for less), then convert.
    const std::uint8_t* source = pixels;
    int sourceStride = stride;
    // Scales only when the sizes differ: a 2560x1440 capture with a 1920x1080 output grows scaled_
    // to 1920*1080*4 = 8,294,400 bytes with a 7680-byte stride.
    if (width != outWidth || height != outHeight) {
      scaled_.resize(static_cast<std::size_t>(outWidth) * outHeight * 4);
      libyuv::ARGBScale(pixels, stride, width, height, scaled_.data(), outWidth * 4, outWidth, outHeight,
                        libyuv::kFilterBilinear);
      source = scaled_.data();
      sourceStride = outWidth * 4;
    }
    // libyuv's ARGB functions take B, G, R, A byte order in memory, which is the BGRA layout
    // pushed into this source.
    libyuv::ARGBToI420(source, sourceStride, buffer->MutableDataY(), buffer->StrideY(), buffer->MutableDataU(),
                       buffer->StrideU(), buffer->MutableDataV(), buffer->StrideV(), outWidth, outHeight);
    OnFrame(webrtc::VideoFrame::Builder()
                .set_video_frame_buffer(buffer)
                .set_timestamp_us(timestampUs)
                .set_rotation(webrtc::kVideoRotation_0)
                .build());
  }

  // Stores the size for push and sets the same resolution as the adapter's pixel cap: 1280x720 at
  // 30 fps allows at most 921,600 pixels.
  void adapt(int width, int height, int fps) {
    {
      std::lock_guard lock(formatMutex_);
      targetWidth_ = width;
      targetHeight_ = height;
    }
    video_adapter()->OnOutputFormatRequest(std::make_pair(width, height), width * height, fps);
  }

  // Not marked as screen content: the encoder's screen-content mode costs
  // about three times the CPU per 1080p frame and cannot keep 30 fps.
  bool is_screencast() const override { return false; }
  // Fixed answers for a live local screen source that the library should not denoise.
  absl::optional<bool> needs_denoising() const override { return false; }
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }

 private:
  std::mutex formatMutex_;                 // guards the announced size
  int targetWidth_ = 0;                    // announced output size; 0 until announced
  int targetHeight_ = 0;
  std::mutex convertMutex_;                // one conversion at a time (pool and scratch)
  webrtc::VideoFrameBufferPool pool_;      // the two frames in flight
  std::vector<std::uint8_t> scaled_;       // scratch for a scaled BGRA frame
};

class VideoSourceImpl final : public RtcVideoSource {
 public:
  // Reference-counted because the library's video track holds the source too.
  VideoSourceImpl() : source_(rtc::make_ref_counted<ScreenTrackSource>()) {}
  void pushBgraFrame(const std::uint8_t* pixels, int stride, int width, int height,
                     std::int64_t timestampUs) override {
    source_->push(pixels, stride, width, height, timestampUs);
  }
  void adaptOutputFormat(int width, int height, int fps) override { source_->adapt(width, height, fps); }
  // A raw pointer for CreateVideoTrack; source_ keeps the object alive.
  ScreenTrackSource* track() const { return source_.get(); }

 private:
  rtc::scoped_refptr<ScreenTrackSource> source_;
};

// --- data channels ----------------------------------------------------------

// One observer per channel: the library's message callback does not say
// which channel it came from.
class DataChannelImpl final : public RtcDataChannel, public webrtc::DataChannelObserver {
 public:
  // The label is read once and cached, so label() does not call into the library.
  explicit DataChannelImpl(rtc::scoped_refptr<webrtc::DataChannelInterface> channel)
      : channel_(std::move(channel)), label_(channel_->label()) {}
  // Unregistering stops the library from calling OnMessage on this object once it is destroyed.
  ~DataChannelImpl() override { channel_->UnregisterObserver(); }

  // Kept apart from the constructor so the observer is registered only after the object is fully
  // built.
  void start() { channel_->RegisterObserver(this); }

  std::string label() const override { return label_; }
  void send(std::span<const std::uint8_t> data, bool binary) override {
    // The payload is copied into the library's buffer, so the caller's span may be released as
    // soon as send returns.
    channel_->Send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(data.data(), data.size()), binary));
  }
  void close() override { channel_->Close(); }
  void setMessageHandler(MessageHandler handler) override {
    std::lock_guard lock(mutex_);
    // Swapped as a shared_ptr so OnMessage can call it outside the lock; a delivery under way
    // finishes on the old handler.
    handler_ = std::make_shared<MessageHandler>(std::move(handler));
  }

  void OnStateChange() override {}
  void OnMessage(const webrtc::DataBuffer& buffer) override {
    std::shared_ptr<MessageHandler> handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    // Both a missing pointer and an empty function drop the message.
    if (handler && *handler) (*handler)(std::span(buffer.data.cdata(), buffer.data.size()), buffer.binary);
  }

 private:
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
  std::string label_;
  std::mutex mutex_;                         // guards handler_
  std::shared_ptr<MessageHandler> handler_;  // where messages go; empty drops them
};

// --- connection -------------------------------------------------------------

// The library wants its observer at creation; the peer attaches itself
// later through this forwarder.
class ForwardingObserver final : public webrtc::PeerConnectionObserver {
 public:
  // Attaching nullptr detaches: every later event is ignored.
  void attach(std::shared_ptr<RtcConnectionObserver> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
  }

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override {
    // The channel is wrapped and its observer registered even when no observer is attached; the
    // wrapper is then dropped and unregisters itself.
    auto wrapped = std::make_shared<DataChannelImpl>(std::move(channel));
    wrapped->start();
    if (auto o = current()) o->onDataChannel(std::move(wrapped));
  }
  void OnRenegotiationNeeded() override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override {
    if (auto o = current()) o->onIceGatheringState(toGathering(state));
  }
  void OnIceCandidate(const webrtc::IceCandidateInterface*) override {
    // Only the fact that a local candidate exists is forwarded, not the candidate.
    if (auto o = current()) o->onLocalCandidate();
  }
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override {
    using S = webrtc::PeerConnectionInterface::PeerConnectionState;
    // Starts at fresh, which is also the result for any state the switch does not list.
    RtcPeerState mapped = RtcPeerState::fresh;
    switch (state) {
      case S::kNew: mapped = RtcPeerState::fresh; break;
      case S::kConnecting: mapped = RtcPeerState::connecting; break;
      case S::kConnected: mapped = RtcPeerState::connected; break;
      case S::kDisconnected: mapped = RtcPeerState::disconnected; break;
      case S::kFailed: mapped = RtcPeerState::failed; break;
      case S::kClosed: mapped = RtcPeerState::closed; break;
    }
    if (auto o = current()) o->onConnectionState(mapped);
  }
  void OnStandardizedIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override {
    using S = webrtc::PeerConnectionInterface::IceConnectionState;
    // Collapsed to three values: failed, disconnected, and other for every remaining ICE state.
    auto mapped = state == S::kIceConnectionFailed         ? RtcIceConnectionState::failed
                  : state == S::kIceConnectionDisconnected ? RtcIceConnectionState::disconnected
                                                           : RtcIceConnectionState::other;
    if (auto o = current()) o->onIceConnectionState(mapped);
  }

  // New and any other state map to fresh.
  static RtcIceGatheringState toGathering(webrtc::PeerConnectionInterface::IceGatheringState state) {
    using S = webrtc::PeerConnectionInterface::IceGatheringState;
    return state == S::kIceGatheringComplete ? RtcIceGatheringState::complete
           : state == S::kIceGatheringGathering ? RtcIceGatheringState::gathering
                                                : RtcIceGatheringState::fresh;
  }

 private:
  // Copied under the lock so that calls into the observer run without holding it.
  std::shared_ptr<RtcConnectionObserver> current() {
    std::lock_guard lock(mutex_);
    return observer_;
  }

  std::mutex mutex_;                                // guards observer_
  std::shared_ptr<RtcConnectionObserver> observer_;  // the peer, once attached
};

class SetRemoteObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  // Set exactly once, when the library reports the outcome of setting the remote description.
  std::promise<webrtc::RTCError> done;
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override { done.set_value(std::move(error)); }
};

class SetLocalObserver : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  std::promise<webrtc::RTCError> done;
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override { done.set_value(std::move(error)); }
};

class CreateAnswerObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  // The SDP, or the library's error message.
  std::promise<std::pair<std::optional<std::string>, std::string>> done;
  void OnSuccess(webrtc::SessionDescriptionInterface* description) override {
    // OnSuccess hands over ownership of the description, so it is freed when this function
    // returns.
    std::unique_ptr<webrtc::SessionDescriptionInterface> owned(description);
    std::string sdp;
    if (!owned || !owned->ToString(&sdp)) {
      // An empty message marks a missing or unprintable description rather than a library failure;
      // createAnswer turns it into missingLocalDescription.
      done.set_value({std::nullopt, ""});
      return;
    }
    done.set_value({std::move(sdp), ""});
  }
  void OnFailure(webrtc::RTCError error) override { done.set_value({std::nullopt, error.message()}); }
};

class StatsCallback : public webrtc::RTCStatsCollectorCallback {
 public:
  std::promise<rtc::scoped_refptr<const webrtc::RTCStatsReport>> done;
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    done.set_value(report);
  }
};

// Integers are widened to 64 bits with their signedness kept (an int32 of -5 becomes an int64 of
// -5, a uint32 becomes a uint64); any other member type, such as sequences, yields nothing and is
// skipped.
std::optional<RtcStatValue> statValue(const webrtc::RTCStatsMemberInterface& member) {
  using T = webrtc::RTCStatsMemberInterface;
  switch (member.type()) {
    case T::kBool: return *member.cast_to<webrtc::RTCStatsMember<bool>>();
    case T::kInt32: return static_cast<std::int64_t>(*member.cast_to<webrtc::RTCStatsMember<std::int32_t>>());
    case T::kInt64: return *member.cast_to<webrtc::RTCStatsMember<std::int64_t>>();
    case T::kUint32: return static_cast<std::uint64_t>(*member.cast_to<webrtc::RTCStatsMember<std::uint32_t>>());
    case T::kUint64: return *member.cast_to<webrtc::RTCStatsMember<std::uint64_t>>();
    case T::kDouble: return *member.cast_to<webrtc::RTCStatsMember<double>>();
    case T::kString: return *member.cast_to<webrtc::RTCStatsMember<std::string>>();
    default: return std::nullopt;
  }
}

// Shared by the engine and each of its connections, so the threads and the factory live until the
// last connection is gone.
struct EngineState {
  std::unique_ptr<rtc::Thread> network;
  std::unique_ptr<rtc::Thread> worker;
  std::unique_ptr<rtc::Thread> signaling;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
  RtcEngine::Options options;

  // True on one of the library's threads (its signalling, worker and
  // network threads and its task queues, the encoder's for one).
  bool isLibraryThread() const {
    // A non-null current task queue covers the library's task queues, which are not among the
    // three named threads.
    return webrtc::TaskQueueBase::Current() != nullptr || signaling->IsCurrent() || worker->IsCurrent() ||
           network->IsCurrent();
  }

  // Whether `call` must be refused: made on one of the library's threads,
  // where waiting for another of them ends the process inside the library.
  // Says so, and tells the engine's owner.
  bool refusesOnLibraryThread(const char* call) const {
    // Off the library's threads nothing is logged and the owner is not told.
    if (!isLibraryThread()) return false;
    writeLogLine(std::string("[WebRTC] ") + call + " refused: called on a thread of the WebRTC library");
    if (options.onLibraryThreadCall) options.onLibraryThreadCall(call);
    return true;
  }

  // The factory is released while the threads still run; then the signalling, worker and network
  // threads are stopped in that order.
  ~EngineState() {
    factory = nullptr;
    if (signaling) signaling->Stop();
    if (worker) worker->Stop();
    if (network) network->Stop();
  }
};

class ConnectionImpl final : public RtcConnection {
 public:
  ConnectionImpl(std::shared_ptr<EngineState> engine, const RtcTransportConfiguration& configuration)
      : engine_(std::move(engine)), source_(std::make_shared<VideoSourceImpl>()) {
    // Refused before anything is created, since the network setup below blocks on the network
    // thread.
    if (engine_->refusesOnLibraryThread("createConnection")) throw RtcError("createConnection: on a library thread");
    webrtc::PeerConnectionInterface::RTCConfiguration config;
    // Unified plan, one bundled transport with RTCP multiplexed, and gathering that continues
    // after the first candidates.
    config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    for (const auto& server : configuration.iceServers) {
      webrtc::PeerConnectionInterface::IceServer entry;
      entry.urls = server.urls;
      if (server.username) entry.username = *server.username;
      if (server.credential) entry.password = *server.credential;
      config.servers.push_back(std::move(entry));
    }
    config.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
    config.rtcp_mux_policy = webrtc::PeerConnectionInterface::kRtcpMuxPolicyRequire;
    config.continual_gathering_policy = webrtc::PeerConnectionInterface::GATHER_CONTINUALLY;
    config.ice_candidate_pool_size = configuration.candidatePoolSize;
    config.set_cpu_adaptation(engine_->options.cpuAdaptation);

    webrtc::PeerConnectionDependencies dependencies(forwarder_.get());
    if (engine_->options.loopbackOnly) {
      engine_->network->BlockingCall([&] {
        networkManager_ = std::make_unique<rtc::FakeNetworkManager>();
        networkManager_->AddInterface(rtc::SocketAddress("127.0.0.1", 0), "lo", rtc::ADAPTER_TYPE_LOOPBACK);
        socketFactory_ = std::make_unique<rtc::BasicPacketSocketFactory>(engine_->network->socketserver());
      });
      auto allocator = std::make_unique<cricket::BasicPortAllocator>(networkManager_.get(), socketFactory_.get());
      allocator->SetNetworkIgnoreMask(0);
      dependencies.allocator = std::move(allocator);
    }
    auto created = engine_->factory->CreatePeerConnectionOrError(config, std::move(dependencies));
    // The library's error message is passed on as the RtcError text.
    if (!created.ok()) throw RtcError(created.error().message());
    connection_ = created.MoveValue();
  }

  ~ConnectionImpl() override {
    // Detaching first keeps events raised during teardown from reaching the host's observer.
    forwarder_->attach(nullptr);
    // The library must not be torn down from inside one of its own
    // callbacks (the last reference may go away there): hand the teardown
    // to a short-lived thread then.
    auto teardown = [engine = engine_, connection = std::move(connection_), track = std::move(track_),
                     source = std::move(source_), forwarder = std::move(forwarder_),
                     networkManager = std::move(networkManager_), socketFactory = std::move(socketFactory_)]() mutable {
      // Order matters: close and release the connection and track first, then destroy the network
      // objects on the network thread, and the forwarder last, because the connection used it as
      // its observer.
      if (connection) connection->Close();
      connection = nullptr;
      track = nullptr;
      source.reset();
      if (networkManager || socketFactory) {
        engine->network->BlockingCall([&] {
          networkManager.reset();
          socketFactory.reset();
        });
      }
      forwarder.reset();
      // A stream's encoder, frames and transport were allocated on threads
      // of their own, and the allocator keeps what they freed in per-thread
      // arenas: without this, every ended stream leaves its memory behind.
      ::malloc_trim(0);
    };
    // On a library thread a detached thread does the teardown, which keeps the BlockingCall onto
    // the network thread from being issued on a library thread.
    if (engine_->isLibraryThread()) {
      std::thread([teardown = std::move(teardown)]() mutable {
        setCurrentThreadName("qmz.rtc.teardown");
        teardown();
      }).detach();
    } else {
      teardown();
    }
  }

  void setObserver(std::shared_ptr<RtcConnectionObserver> observer) override {
    forwarder_->attach(std::move(observer));
  }

  // The SDP is parsed on the calling thread, applied on the signalling thread, and the caller then
  // waits for the library's verdict.
  void setRemoteOffer(const std::string& sdp) override {
    webrtc::SdpParseError parseError;
    auto description = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, sdp, &parseError);
    if (!description) throw RtcError("invalid offer SDP: " + parseError.description);
    auto observer = rtc::make_ref_counted<SetRemoteObserver>();
    auto future = observer->done.get_future();
    // requireOpen throws when the connection is closed, so the wait below happens only after the
    // call was actually issued.
    requireOpen("setRemoteOffer", [&] { connection_->SetRemoteDescription(std::move(description), observer); });
    auto error = waitFor(future, "setRemoteDescription");
    if (!error.ok()) throw RtcError(error.message());
  }

  bool hasRemoteDescription() override {
    // Throws instead of blocking when called on a library thread.
    refuseOnLibraryThread("hasRemoteDescription");
    return engine_->signaling->BlockingCall([&] { return connection_->remote_description() != nullptr; });
  }

  std::string createAnswer() override {
    auto observer = rtc::make_ref_counted<CreateAnswerObserver>();
    auto future = observer->done.get_future();
    requireOpen("createAnswer",
                [&] { connection_->CreateAnswer(observer.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions()); });
    auto [sdp, message] = waitFor(future, "createAnswer");
    if (!sdp) {
      // An empty message means the library succeeded but gave no printable SDP.
      if (message.empty()) throw RtcError("missingLocalDescription");
      throw RtcError(message);
    }
    return *sdp;
  }

  void setLocalAnswer(const std::string& sdp) override {
    webrtc::SdpParseError parseError;
    auto description = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, sdp, &parseError);
    if (!description) throw RtcError("invalid answer SDP: " + parseError.description);
    auto observer = rtc::make_ref_counted<SetLocalObserver>();
    auto future = observer->done.get_future();
    requireOpen("setLocalAnswer", [&] { connection_->SetLocalDescription(std::move(description), observer); });
    auto error = waitFor(future, "setLocalDescription");
    if (!error.ok()) throw RtcError(error.message());
  }

  std::optional<std::string> localDescription() override {
    refuseOnLibraryThread("localDescription");
    return engine_->signaling->BlockingCall([&]() -> std::optional<std::string> {
      const auto* description = connection_->local_description();
      std::string sdp;
      if (!description || !description->ToString(&sdp)) return std::nullopt;
      return sdp;
    });
  }

  RtcIceGatheringState iceGatheringState() override {
    refuseOnLibraryThread("iceGatheringState");
    // Read directly on the calling thread; it is not marshalled onto the signalling thread.
    return ForwardingObserver::toGathering(connection_->ice_gathering_state());
  }

  void addIceCandidate(const std::string& candidate, int sdpMLineIndex, const std::optional<std::string>& sdpMid,
                       std::function<void(bool)> done) override {
    webrtc::SdpParseError parseError;
    std::unique_ptr<webrtc::IceCandidateInterface> parsed(
        webrtc::CreateIceCandidate(sdpMid.value_or(""), sdpMLineIndex, candidate, &parseError));
    if (!parsed) {
      // A candidate that does not parse is reported at once through done(false).
      if (done) done(false);
      return;
    }
    const bool added = ifOpen("addIceCandidate", [&] {
      connection_->AddIceCandidate(std::move(parsed), [done](webrtc::RTCError error) {
        if (done) done(error.ok());
      });
    });
    // When the call was refused or the connection is closed, done(false) runs here; otherwise the
    // library calls done later with the outcome.
    if (!added && done) done(false);
  }

  void addVideoTrack(const std::string& trackID, const std::string& streamID) override {
    // Each call builds a new track on the same source and replaces track_.
    track_ = engine_->factory->CreateVideoTrack(trackID, source_->track());
    std::string failure;
    requireOpen("addVideoTrack", [&] {
      auto added = connection_->AddTrack(track_, {streamID});
      // The failure text is captured inside the task and thrown on the calling thread, outside the
      // signalling thread.
      if (!added.ok()) failure = added.error().message();
    });
    if (!failure.empty()) throw RtcError(failure);
  }

  std::shared_ptr<RtcVideoSource> videoSource() override { return source_; }

  // Returns the number of video senders updated, or 0 when the call was refused or the connection
  // is closed; every encoding of a sender gets the same limits and the balanced degradation
  // preference.
  int setVideoEncodingLimits(const RtcVideoEncodingLimits& limits) override {
    int changed = 0;
    ifOpen("setVideoEncodingLimits", [&] {
      for (const auto& sender : connection_->GetSenders()) {
        auto track = sender->track();
        if (!track || track->kind() != webrtc::MediaStreamTrackInterface::kVideoKind) continue;
        auto parameters = sender->GetParameters();
        parameters.degradation_preference = webrtc::DegradationPreference::BALANCED;
        for (auto& encoding : parameters.encodings) {
          encoding.max_bitrate_bps = limits.maxBitrateBps;
          encoding.min_bitrate_bps = limits.minBitrateBps;
          encoding.max_framerate = limits.maxFramerate;
        }
        sender->SetParameters(parameters);
        ++changed;
      }
    });
    return changed;
  }

  void setStartBitrate(int bitsPerSecond) override {
    webrtc::BitrateSettings settings;
    settings.start_bitrate_bps = bitsPerSecond;
    // Silently skipped when the connection is closed, because the library aborts on this call
    // after close.
    ifOpen("setStartBitrate", [&] { connection_->SetBitrate(settings); });
  }

  std::vector<RtcStatistic> statistics() override {
    auto callback = rtc::make_ref_counted<StatsCallback>();
    auto future = callback->done.get_future();
    requireOpen("statistics", [&] { connection_->GetStats(callback.get()); });
    auto report = waitFor(future, "getStats");
    // A missing report is treated as an error rather than as an empty list.
    if (!report) throw RtcError("no statistics report");
    std::vector<RtcStatistic> result;
    for (const auto& stats : *report) {
      RtcStatistic entry{stats.type(), {}};
      for (const auto* member : stats.Members()) {
        // Undefined members and unsupported types are skipped; an entry is still added with an
        // empty map when none is left.
        if (!member->is_defined()) continue;
        if (auto value = statValue(*member)) entry.values.emplace(member->name(), std::move(*value));
      }
      result.push_back(std::move(entry));
    }
    return result;
  }

  void close() override {
    // On a library thread the close is refused and only logged and reported.
    if (engine_->refusesOnLibraryThread("close")) return;
    engine_->signaling->BlockingCall([&] {
      // closed_ is set on the signalling thread before Close, so every ifOpen task queued after
      // this one finds the connection closed.
      closed_ = true;
      connection_->Close();
    });
  }

 private:
  // The library aborts the process when some calls (the start bitrate, for
  // one) reach a closed connection, and close() may come from any thread at
  // any moment (a time-out, the session's end). Every call therefore runs on
  // the signalling thread, where close() runs too, and only while the
  // connection is open: no close can come between the check and the call.
  // None of this may start on a library thread (see refusesOnLibraryThread).
  bool ifOpen(const char* call, rtc::FunctionView<void()> work) {
    if (engine_->refusesOnLibraryThread(call)) return false;
    bool ran = false;  // stays false when the thread is already stopping
    engine_->signaling->BlockingCall([&] {
      // Tasks that reach the signalling thread after close() skip the work and leave ran false.
      if (closed_) return;
      work();
      ran = true;
    });
    return ran;
  }
  void requireOpen(const char* call, rtc::FunctionView<void()> work) {
    // Refusal on a library thread surfaces as its own exception before ifOpen, instead of the
    // message about a closed connection.
    refuseOnLibraryThread(call);
    if (!ifOpen(call, work)) throw RtcError("the connection is closed");
  }
  // For the calls that answer: they throw instead of waiting.
  void refuseOnLibraryThread(const char* call) {
    if (engine_->refusesOnLibraryThread(call)) throw RtcError(std::string(call) + ": on a library thread");
  }

  std::shared_ptr<EngineState> engine_;                             // keeps the threads alive
  std::unique_ptr<ForwardingObserver> forwarder_ = std::make_unique<ForwardingObserver>();  // outlives the connection
  std::unique_ptr<rtc::FakeNetworkManager> networkManager_;         // loopback-only networks (tests)
  std::unique_ptr<rtc::BasicPacketSocketFactory> socketFactory_;    // sockets for that manager
  std::shared_ptr<VideoSourceImpl> source_;                         // the screen track's source
  rtc::scoped_refptr<webrtc::VideoTrackInterface> track_;           // "screen0"
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection_;  // the library's connection
  bool closed_ = false;  // close() was called; read and written on the signalling thread only
};

class EngineImpl final : public RtcEngine {
 public:
  // SSL set-up and the library's log level are applied once per process, however many engines are
  // created.
  explicit EngineImpl(Options options) : state_(std::make_shared<EngineState>()) {
    static std::once_flag sslOnce;
    std::call_once(sslOnce, [] {
      rtc::InitializeSSL();
      // The library's own diagnostics are verbose; keep its errors only.
      rtc::LogMessage::LogToDebug(rtc::LS_ERROR);
    });
    state_->options = options;
    state_->network = rtc::Thread::CreateWithSocketServer();
    state_->network->SetName("qmz.rtc.net", nullptr);
    state_->worker = rtc::Thread::Create();
    state_->worker->SetName("qmz.rtc.work", nullptr);
    state_->signaling = rtc::Thread::Create();
    state_->signaling->SetName("qmz.rtc.signal", nullptr);
    // If a thread fails to start, the exception releases state_, whose destructor stops the
    // threads that did start.
    if (!state_->network->Start() || !state_->worker->Start() || !state_->signaling->Start()) {
      throw RtcError("cannot start the WebRTC threads");
    }
    // One function-local silent audio module is shared by every engine in the process.
    static webrtc::FakeAudioDeviceModule silentAudio;  // the host sends no audio
    state_->factory = webrtc::CreatePeerConnectionFactory(
        state_->network.get(), state_->worker.get(), state_->signaling.get(),
        rtc::scoped_refptr<webrtc::AudioDeviceModule>(&silentAudio), webrtc::CreateBuiltinAudioEncoderFactory(),
        webrtc::CreateBuiltinAudioDecoderFactory(), makeConstrainedBaselineEncoderFactory(),
        std::make_unique<webrtc::InternalDecoderFactory>(), nullptr, nullptr);
    if (!state_->factory) throw RtcError("cannot create the WebRTC factory");
    if (options.loopbackOnly) {
      webrtc::PeerConnectionFactoryInterface::Options factoryOptions;
      // A zero ignore mask keeps the factory from filtering out loopback interfaces.
      factoryOptions.network_ignore_mask = 0;
      state_->factory->SetOptions(factoryOptions);
    }
  }

  std::unique_ptr<RtcConnection> createConnection(const RtcTransportConfiguration& configuration) override {
    // Each connection holds state_, so the engine's threads outlive the engine object while
    // connections remain.
    return std::make_unique<ConnectionImpl>(state_, configuration);
  }

 private:
  std::shared_ptr<EngineState> state_;  // shared with every connection
};

}  // namespace

std::shared_ptr<RtcEngine> makeWebRtcEngine(RtcEngine::Options options) {
  return std::make_shared<EngineImpl>(options);
}

}  // namespace qmz
