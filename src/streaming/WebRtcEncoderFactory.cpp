#include "streaming/WebRtcEncoderFactory.hpp"

#include "api/video/encoded_image.h"
#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "media/base/codec.h"
#include "modules/video_coding/codecs/h264/include/h264.h"

namespace qmz {
namespace {

// The one video format the host encodes: H.264 Constrained Baseline 3.1.
// Listing only this format is what makes the answer pick it; codec
// preferences alone still let VP8 through.
webrtc::SdpVideoFormat constrainedBaselineFormat() {
  return webrtc::SdpVideoFormat(
      "H264", {{"profile-level-id", "42e01f"}, {"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}});
}

// Asks the receiver to show every frame as soon as it is decoded (playout
// delay 0): a remote screen is useless when it lags behind the pointer.
class ImmediatePlayoutEncoder final : public webrtc::VideoEncoder, private webrtc::EncodedImageCallback {
 public:
  explicit ImmediatePlayoutEncoder(std::unique_ptr<webrtc::VideoEncoder> inner) : inner_(std::move(inner)) {}

  void SetFecControllerOverride(webrtc::FecControllerOverride* o) override { inner_->SetFecControllerOverride(o); }
  int InitEncode(const webrtc::VideoCodec* codec, const Settings& settings) override {
    return inner_->InitEncode(codec, settings);
  }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    sink_ = callback;
    return inner_->RegisterEncodeCompleteCallback(callback ? this : nullptr);
  }
  int32_t Release() override { return inner_->Release(); }
  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
    return inner_->Encode(frame, types);
  }
  void SetRates(const RateControlParameters& parameters) override { inner_->SetRates(parameters); }
  void OnPacketLossRateUpdate(float rate) override { inner_->OnPacketLossRateUpdate(rate); }
  void OnRttUpdate(int64_t rtt) override { inner_->OnRttUpdate(rtt); }
  void OnLossNotification(const LossNotification& notification) override {
    inner_->OnLossNotification(notification);
  }
  EncoderInfo GetEncoderInfo() const override { return inner_->GetEncoderInfo(); }

 private:
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) override {
    webrtc::EncodedImage immediate = image;
    immediate.playout_delay_ = webrtc::VideoPlayoutDelay(0, 0);
    return sink_->OnEncodedImage(immediate, info);
  }
  void OnDroppedFrame(DropReason reason) override { sink_->OnDroppedFrame(reason); }

  std::unique_ptr<webrtc::VideoEncoder> inner_;
  webrtc::EncodedImageCallback* sink_ = nullptr;  // the library's, set before encoding starts
};

class ConstrainedBaselineEncoderFactory final : public webrtc::VideoEncoderFactory {
 public:
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    return {constrainedBaselineFormat()};
  }
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override {
    if (format.name != "H264") return nullptr;
    return std::make_unique<ImmediatePlayoutEncoder>(webrtc::H264Encoder::Create(cricket::VideoCodec(format)));
  }
};

}  // namespace

std::unique_ptr<webrtc::VideoEncoderFactory> makeConstrainedBaselineEncoderFactory() {
  return std::make_unique<ConstrainedBaselineEncoderFactory>();
}

}  // namespace qmz
