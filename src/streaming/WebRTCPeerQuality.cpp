// The peer's capture size, bitrate, adaptive statistics loop and capture
// target switching.

#include "protocol/SignalingRecords.hpp"
#include "streaming/QualityPresets.hpp"
#include "streaming/StreamLog.hpp"
#include "streaming/WebRTCPeer.hpp"

namespace qmz {

void WebRTCPeer::applyBitrate(const CaptureTarget& target) {
  QualityPreset rowPreset;
  QualityPreset framePreset;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    rowPreset = activeOverride_.value_or(currentPreset_);
    framePreset = currentPreset_;
  }
  auto limits = encodingLimits(target, rowPreset, framePreset);
  connection_->setVideoEncodingLimits(limits);
  // The encoder otherwise starts far below the range and takes seconds to
  // climb; start in the middle of it.
  connection_->setStartBitrate((limits.minBitrateBps + limits.maxBitrateBps) / 2);
}

void WebRTCPeer::startAdaptiveStatsLoop() {
  std::uint64_t generation;
  TimerHandle previous;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;  // a late connected report: the closed peer samples nothing
    previous = std::exchange(adaptiveStatsTask_, TimerHandle());
    adaptive_.reset();
    generation = ++adaptiveGeneration_;
  }
  previous.cancel();

  // Each tick posts the (blocking) statistics request to the peer's executor
  // and schedules the next tick from there, so samples never overlap.
  auto tick = std::make_shared<std::function<void()>>();
  std::weak_ptr<WebRTCPeer> weak = weak_from_this();
  *tick = [weak, generation, weakTick = std::weak_ptr<std::function<void()>>(tick)] {
    auto peer = weak.lock();
    if (!peer) return;
    auto next = weakTick.lock();
    peer->postToPeerExecutor([generation, next](WebRTCPeer& p) {
      {
        std::lock_guard lock(p.mutex_);
        if (p.adaptiveGeneration_ != generation) return;
      }
      p.collectAdaptiveSample();
      if (!next) return;
      auto task = p.services_.scheduler->schedule(statisticsPeriod, *next);
      std::lock_guard lock(p.mutex_);
      if (p.adaptiveGeneration_ == generation) {
        p.adaptiveStatsTask_ = task;
        p.adaptiveLoopTick_ = next;
      } else {
        task.cancel();
      }
    });
  };
  auto task = services_.scheduler->schedule(statisticsPeriod, *tick);
  std::lock_guard lock(mutex_);
  if (adaptiveGeneration_ == generation) {
    adaptiveStatsTask_ = task;
    adaptiveLoopTick_ = tick;
  } else {
    task.cancel();
  }
}

void WebRTCPeer::stopAdaptiveStatsLoop() {
  TimerHandle task;
  std::shared_ptr<std::function<void()>> tick;
  {
    std::lock_guard lock(mutex_);
    task = std::exchange(adaptiveStatsTask_, TimerHandle());
    tick = std::move(adaptiveLoopTick_);
    adaptiveLoopTick_.reset();
    ++adaptiveGeneration_;
  }
  task.cancel();
}

void WebRTCPeer::collectAdaptiveSample() {
  if (isClosed()) return;
  std::vector<RtcStatistic> report;
  try {
    report = connection_->statistics();
  } catch (const RtcError&) {
    return;  // a closed connection has nothing to say
  }
  AdaptiveSample sample = readAdaptiveSample(report);
  AdaptiveAction action;
  {
    std::lock_guard lock(mutex_);
    action = adaptive_.add(sample, activeOverride_.has_value());
  }
  if (action == AdaptiveAction::downgrade) {
    applyAdaptiveDowngrade();
  } else if (action == AdaptiveAction::recover) {
    {
      std::lock_guard lock(mutex_);
      activeOverride_.reset();
    }
    applyBitrate(currentCaptureTarget());
    streamLog("[Adaptive] recovered: override 解除");
  }
}

void WebRTCPeer::applyAdaptiveDowngrade() {
  QualityPreset preset;
  {
    std::lock_guard lock(mutex_);
    preset = currentPreset_;
  }
  auto lower = lowerQualityPreset(preset);
  if (!lower) {
    streamLog("[Adaptive] 下限プリセット (lite) のためこれ以上下げられません");
    return;
  }
  {
    std::lock_guard lock(mutex_);
    activeOverride_ = lower;
  }
  applyBitrate(currentCaptureTarget());
  streamLog(std::string("[Adaptive] degraded: ") + std::string(rawValue(preset)) +
            " → bitrate override=" + std::string(rawValue(*lower)));
}

std::pair<int, int> WebRTCPeer::reconfigureCapture(const CaptureTarget& target) {
  CaptureTarget previousTarget = CaptureTarget::display();
  int fps = 30;
  int maxShortEdge = 1200;
  {
    std::lock_guard lock(mutex_);
    // A closed peer streams nothing any more: nothing to switch, and its
    // connection must not be touched.
    if (closed_) throw WebRTCPeerError(WebRTCPeerError::Code::peerClosed);
    previousTarget = currentCaptureTarget_;
    currentCaptureTarget_ = target;
    fps = qualityPresetValues(currentPreset_).frameRate;
    maxShortEdge = captureShortEdge(currentPreset_, lastClientShortEdge_);
    maxShortEdge_ = maxShortEdge;
  }

  CaptureFilter filter;
  std::pair<int, int> size;
  try {
    if (target.kind() == CaptureTarget::Kind::window) {
      std::uint32_t windowID = *target.windowID();
      auto frame = services_.windowBounds ? services_.windowBounds->bounds(windowID) : std::nullopt;
      if (!frame) throw WebRTCPeerError(WebRTCPeerError::Code::windowNotFound);
      double scale = scaleFactor(services_.displayManager->displayID(*frame));
      size = computeWindowCaptureSize(*frame, scale, maxShortEdge);
      filter = CaptureFilter::window(windowID);
    } else {
      std::uint32_t display = target.kind() == CaptureTarget::Kind::specificDisplay
                                  ? *target.displayID()
                                  : services_.displayManager->activeMainDisplayID();
      size = displayCaptureSize(display, maxShortEdge);
      filter = CaptureFilter::display(display);
    }
  } catch (...) {
    // Nothing was switched: keep recording what is streamed, so pointer
    // input is not fitted to a window that is not shown.
    recordCaptureTarget(previousTarget);
    throw;
  }

  std::pair<int, int> previousSize;
  int previousFps;
  {
    std::lock_guard lock(mutex_);
    previousSize = captureSize_;
    previousFps = frameRate_;
  }
  runOnPeerExecutor([&] {
    capturer_->stop();
    capturer_->reconfigure(filter, size.first, size.second, fps);
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        // A closed peer keeps its settings but never captures again.
        capturerFilter_ = filter;
        return;
      }
    }
    try {
      capturer_->start();
    } catch (...) {
      // Go back to what was streamed before; the caller learns the error.
      recordCaptureTarget(previousTarget);
      capturer_->reconfigure(capturerFilter_, previousSize.first, previousSize.second, previousFps);
      try {
        capturer_->start();
      } catch (const std::exception& error) {
        streamLog(std::string("[ScreenCapture] 以前のキャプチャを再開できません: ") + error.what());
        scheduleCaptureRetry();
      }
      throw;
    }
    capturerFilter_ = filter;
  });

  {
    std::lock_guard lock(mutex_);
    captureSize_ = size;
    frameRate_ = fps;
  }
  applyBitrate(target);
  videoSource_->adaptOutputFormat(size.first, size.second, fps);
  return size;
}

}  // namespace qmz
