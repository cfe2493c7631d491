#pragma once

#include <cstdint>
#include <vector>

#include "capture/BgraImage.hpp"

namespace qmz {

/// Encodes BGRA images as baseline JPEG (4:2:0). Keeps its encoder and output
/// buffer between calls; use from one thread at a time.
class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  /// The JPEG file for `image` at `quality` (1...100); empty when the encoder
  /// fails.
  std::vector<std::uint8_t> encode(const BgraImage& image, int quality);

 private:
  void* handle_ = nullptr;              // turbojpeg compressor, made on first use
  unsigned char* buffer_ = nullptr;     // turbojpeg output buffer, grown as needed
  unsigned long bufferSize_ = 0;        // bytes allocated in buffer_
};

}  // namespace qmz
