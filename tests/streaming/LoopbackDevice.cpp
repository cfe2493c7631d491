/*
 * Implements a WebRTC peer that plays the phone in tests. It offers two data channels and a
 * receive-only video transceiver, and gathers candidates only on a fake loopback interface. It
 * records decoded frames and the messages received on each channel. WebRTC calls the Impl
 * observers on its own threads. They update shared fields under one mutex and notify one condition
 * variable, and every wait method blocks on that variable with a predicate. The calls go in order:
 * createOffer, then setAnswer with the host's answer, then the waits, send and getters.
 */
#include "streaming/LoopbackDevice.hpp"

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>

#include "api/audio_codecs/builtin_audio_decoder_factory.h"
#include "api/audio_codecs/builtin_audio_encoder_factory.h"
#include "api/create_peerconnection_factory.h"
#include "api/jsep.h"
#include "api/peer_connection_interface.h"
#include "api/video/i420_buffer.h"
#include "media/engine/internal_decoder_factory.h"
#include "media/engine/internal_encoder_factory.h"
#include "modules/audio_device/include/fake_audio_device.h"
#include "p2p/base/basic_packet_socket_factory.h"
#include "p2p/client/basic_port_allocator.h"
#include "rtc_base/fake_network.h"
#include "rtc_base/logging.h"
#include "rtc_base/ssl_adapter.h"
#include "rtc_base/thread.h"

namespace qmz::testing {
namespace {

// Turns asynchronous offer creation into a promise. It takes ownership of the description,
// serializes it and frees it.
class SdpObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  std::promise<std::string> done;
  void OnSuccess(webrtc::SessionDescriptionInterface* description) override {
    std::unique_ptr<webrtc::SessionDescriptionInterface> owned(description);
    std::string sdp;
    owned->ToString(&sdp);
    done.set_value(sdp);
  }
  void OnFailure(webrtc::RTCError error) override {
    done.set_exception(std::make_exception_ptr(std::runtime_error(error.message())));
  }
};

// Reports the outcome of SetLocalDescription through a promise, with a failure carried as a
// runtime_error.
class LocalObserver : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  std::promise<void> done;
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override {
    if (error.ok()) done.set_value();
    else done.set_exception(std::make_exception_ptr(std::runtime_error(error.message())));
  }
};

// Works the same way for the remote description. setAnswer blocks on this future.
class RemoteObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  std::promise<void> done;
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override {
    if (error.ok()) done.set_value();
    else done.set_exception(std::make_exception_ptr(std::runtime_error(error.message())));
  }
};

}  // namespace

// Holds the WebRTC objects and the state the observers update. It is the connection's observer,
// and it becomes the frame sink of each video track that arrives.
struct LoopbackDevice::Impl : public webrtc::PeerConnectionObserver,
                              public rtc::VideoSinkInterface<webrtc::VideoFrame> {
  // Wraps one data channel. Every message, text or binary, is stored as a string under the
  // channel's label.
  struct Channel : public webrtc::DataChannelObserver {
    Channel(Impl& owner, rtc::scoped_refptr<webrtc::DataChannelInterface> channel)
        : owner(owner), channel(std::move(channel)) {}
    // Notifies without taking the mutex. Waiters recheck the channel state through their
    // predicate.
    void OnStateChange() override { owner.changed.notify_all(); }
    void OnMessage(const webrtc::DataBuffer& buffer) override {
      std::lock_guard lock(owner.mutex);
      owner.received[channel->label()].emplace_back(buffer.data.cdata<char>(), buffer.data.size());
      owner.changed.notify_all();
    }
    Impl& owner;
    rtc::scoped_refptr<webrtc::DataChannelInterface> channel;
  };

  // Only the network thread has a socket server. The network manager and socket factory are
  // created and destroyed on that thread.
  std::unique_ptr<rtc::Thread> network = rtc::Thread::CreateWithSocketServer();
  std::unique_ptr<rtc::Thread> worker = rtc::Thread::Create();
  std::unique_ptr<rtc::Thread> signaling = rtc::Thread::Create();
  webrtc::FakeAudioDeviceModule audio;
  std::unique_ptr<rtc::FakeNetworkManager> networkManager;
  std::unique_ptr<rtc::BasicPacketSocketFactory> socketFactory;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection;
  // Keyed by label. createOffer fills it, and send and waitChannels use it.
  std::map<std::string, std::unique_ptr<Channel>> channels;

  // Guards the fields below. changed is notified after each update.
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool connected = false;
  bool gatheringComplete = false;
  int frames = 0;
  std::optional<std::chrono::steady_clock::time_point> lastFrameAt;
  std::pair<int, int> lastSize{0, 0};
  std::map<std::string, std::vector<std::string>> received;
  // An optional callback that receives each frame's Y plane. It is copied under the lock and
  // called outside it.
  FrameObserver frameObserver;

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  // Each change overwrites the flag, so it is true only while gathering is complete.
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override {
    std::lock_guard lock(mutex);
    gatheringComplete = state == webrtc::PeerConnectionInterface::kIceGatheringComplete;
    changed.notify_all();
  }
  void OnIceCandidate(const webrtc::IceCandidateInterface*) override {}
  // Follows the latest state, so it turns false again on a disconnect or failure.
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override {
    std::lock_guard lock(mutex);
    connected = state == webrtc::PeerConnectionInterface::PeerConnectionState::kConnected;
    changed.notify_all();
  }
  // Only video tracks get the sink; other tracks are ignored.
  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override {
    auto track = transceiver->receiver()->track();
    if (track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind) {
      static_cast<webrtc::VideoTrackInterface*>(track.get())->AddOrUpdateSink(this, rtc::VideoSinkWants());
    }
  }
  // The count, time and size are recorded under the lock. The observer runs after the lock is
  // released, so a slow observer does not block waiters. The I420 conversion happens only when an
  // observer is set.
  void OnFrame(const webrtc::VideoFrame& frame) override {
    FrameObserver observer;
    {
      std::lock_guard lock(mutex);
      ++frames;
      lastFrameAt = std::chrono::steady_clock::now();
      lastSize = {frame.width(), frame.height()};
      observer = frameObserver;
    }
    if (observer) {
      auto i420 = frame.video_frame_buffer()->ToI420();
      observer(i420->DataY(), i420->StrideY(), i420->width(), i420->height());
    }
    changed.notify_all();
  }

  // The predicate is checked under the mutex. The result is false if the timeout passed while it
  // stayed false.
  template <typename Predicate>
  bool waitFor(std::chrono::milliseconds timeout, Predicate predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, predicate);
  }

  /// Waits until every data channel is in `state`.
  bool waitChannels(webrtc::DataChannelInterface::DataState state, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (auto& [label, channel] : channels) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (!waitFor(left, [&] { return channel->channel->state() == state; })) return false;
    }
    return true;
  }
};

// Starts the three threads before the factory is created on them. The allocator draws on a fake
// network manager with only a loopback interface, so candidates are on 127.0.0.1. Both ignore
// masks are cleared so that loopback adapters are not skipped.
LoopbackDevice::LoopbackDevice() : impl_(std::make_unique<Impl>()) {
  rtc::InitializeSSL();
  rtc::LogMessage::LogToDebug(rtc::LS_ERROR);
  impl_->network->SetName("test.dev.net", nullptr);
  impl_->worker->SetName("test.dev.work", nullptr);
  impl_->signaling->SetName("test.dev.signal", nullptr);
  impl_->network->Start();
  impl_->worker->Start();
  impl_->signaling->Start();
  impl_->factory = webrtc::CreatePeerConnectionFactory(
      impl_->network.get(), impl_->worker.get(), impl_->signaling.get(),
      rtc::scoped_refptr<webrtc::AudioDeviceModule>(&impl_->audio), webrtc::CreateBuiltinAudioEncoderFactory(),
      webrtc::CreateBuiltinAudioDecoderFactory(), std::make_unique<webrtc::InternalEncoderFactory>(),
      std::make_unique<webrtc::InternalDecoderFactory>(), nullptr, nullptr);
  webrtc::PeerConnectionFactoryInterface::Options options;
  options.network_ignore_mask = 0;
  impl_->factory->SetOptions(options);

  // Built on the network thread that will use these objects.
  impl_->network->BlockingCall([&] {
    impl_->networkManager = std::make_unique<rtc::FakeNetworkManager>();
    impl_->networkManager->AddInterface(rtc::SocketAddress("127.0.0.1", 0), "lo", rtc::ADAPTER_TYPE_LOOPBACK);
    impl_->socketFactory = std::make_unique<rtc::BasicPacketSocketFactory>(impl_->network->socketserver());
  });
  webrtc::PeerConnectionInterface::RTCConfiguration config;
  config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  // Max bundle carries the video and data channels on one transport.
  config.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
  webrtc::PeerConnectionDependencies dependencies(impl_.get());
  auto allocator =
      std::make_unique<cricket::BasicPortAllocator>(impl_->networkManager.get(), impl_->socketFactory.get());
  allocator->SetNetworkIgnoreMask(0);
  dependencies.allocator = std::move(allocator);
  auto created = impl_->factory->CreatePeerConnectionOrError(config, std::move(dependencies));
  if (!created.ok()) throw std::runtime_error(created.error().message());
  impl_->connection = created.MoveValue();
}

// Observers are unregistered before Close, so no channel callback reaches a Channel being freed.
// The connection and factory are released before the network objects they use, and the threads
// stop last.
LoopbackDevice::~LoopbackDevice() {
  for (auto& [label, channel] : impl_->channels) channel->channel->UnregisterObserver();
  impl_->connection->Close();
  impl_->channels.clear();
  impl_->connection = nullptr;
  impl_->factory = nullptr;
  impl_->network->BlockingCall([&] {
    impl_->networkManager.reset();
    impl_->socketFactory.reset();
  });
  impl_->signaling->Stop();
  impl_->worker->Stop();
  impl_->network->Stop();
}

// The data channels and the receive-only video transceiver are added before the offer, so the
// offer describes them.
std::string LoopbackDevice::createOffer() {
  for (const char* label : {"control-v1", "pointer-v1"}) {
    webrtc::DataChannelInit init;
    auto channel = impl_->connection->CreateDataChannelOrError(label, &init);
    if (!channel.ok()) throw std::runtime_error(channel.error().message());
    auto wrapped = std::make_unique<Impl::Channel>(*impl_, channel.MoveValue());
    wrapped->channel->RegisterObserver(wrapped.get());
    impl_->channels[label] = std::move(wrapped);
  }
  webrtc::RtpTransceiverInit init;
  init.direction = webrtc::RtpTransceiverDirection::kRecvOnly;
  auto transceiver = impl_->connection->AddTransceiver(cricket::MEDIA_TYPE_VIDEO, init);
  if (!transceiver.ok()) throw std::runtime_error(transceiver.error().message());

  // The created SDP is applied as the local description, which starts candidate gathering.
  auto offerObserver = rtc::make_ref_counted<SdpObserver>();
  auto offer = offerObserver->done.get_future();
  impl_->connection->CreateOffer(offerObserver.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  auto localObserver = rtc::make_ref_counted<LocalObserver>();
  auto local = localObserver->done.get_future();
  impl_->connection->SetLocalDescription(webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, offer.get()),
                                         localObserver);
  local.get();
  // Waits up to 5 seconds for gathering and ignores a timeout. The local description read next
  // holds the gathered candidates, so no trickle is needed.
  impl_->waitFor(std::chrono::seconds(5), [&] { return impl_->gatheringComplete; });
  // local_description is read on the signaling thread.
  return impl_->signaling->BlockingCall([&] {
    std::string sdp;
    impl_->connection->local_description()->ToString(&sdp);
    return sdp;
  });
}

// Blocks until the answer is applied. An answer that cannot be parsed throws before anything is
// set, and a failure to apply it is rethrown by done.get().
void LoopbackDevice::setAnswer(const std::string& sdp) {
  auto observer = rtc::make_ref_counted<RemoteObserver>();
  auto done = observer->done.get_future();
  auto description = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, sdp);
  if (!description) throw std::runtime_error("unparsable answer");
  impl_->connection->SetRemoteDescription(std::move(description), observer);
  done.get();
}

bool LoopbackDevice::waitConnected(std::chrono::milliseconds timeout) {
  return impl_->waitFor(timeout, [&] { return impl_->connected; });
}

bool LoopbackDevice::waitChannelsOpen(std::chrono::milliseconds timeout) {
  return impl_->waitChannels(webrtc::DataChannelInterface::kOpen, timeout);
}

bool LoopbackDevice::waitChannelsClosed(std::chrono::milliseconds timeout) {
  return impl_->waitChannels(webrtc::DataChannelInterface::kClosed, timeout);
}

// Counts every frame decoded since the connection began, not just since this call.
bool LoopbackDevice::waitFrames(int count, std::chrono::milliseconds timeout) {
  return impl_->waitFor(timeout, [&] { return impl_->frames >= count; });
}

// operator[] adds an empty entry for an unknown label, so waiting on one simply times out.
bool LoopbackDevice::waitMessages(const std::string& label, std::size_t count, std::chrono::milliseconds timeout) {
  return impl_->waitFor(timeout, [&] { return impl_->received[label].size() >= count; });
}

int LoopbackDevice::framesDecoded() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}

std::optional<std::chrono::steady_clock::time_point> LoopbackDevice::lastFrameAt() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lastFrameAt;
}

std::pair<int, int> LoopbackDevice::lastFrameSize() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lastSize;
}

// Returns a copy taken under the lock, so new messages can keep arriving while the caller reads
// it.
std::vector<std::string> LoopbackDevice::messages(const std::string& label) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->received.find(label);
  return it == impl_->received.end() ? std::vector<std::string>{} : it->second;
}

// at throws for a label that createOffer did not create. binary chooses between a binary and a
// text message.
void LoopbackDevice::send(const std::string& label, const std::string& bytes, bool binary) {
  auto& channel = impl_->channels.at(label)->channel;
  channel->Send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(bytes.data(), bytes.size()), binary));
}

// Applies from the next decoded frame on.
void LoopbackDevice::setFrameObserver(FrameObserver observer) {
  std::lock_guard lock(impl_->mutex);
  impl_->frameObserver = std::move(observer);
}

}  // namespace qmz::testing
