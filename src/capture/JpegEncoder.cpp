/*
 * Encodes BGRA images through turbojpeg, keeping one compressor and one output buffer across
 * calls; encode() makes both lazily and only the destructor frees them.
 */
#include "capture/JpegEncoder.hpp"

#include <turbojpeg.h>

namespace qmz {

JpegEncoder::JpegEncoder() = default;

JpegEncoder::~JpegEncoder() {
  if (buffer_) tjFree(buffer_);
  if (handle_) tjDestroy(static_cast<tjhandle>(handle_));
}

std::vector<std::uint8_t> JpegEncoder::encode(const BgraImage& image, int quality) {
  if (image.empty()) return {};
  if (!handle_) handle_ = tjInitCompress();
  if (!handle_) return {};
  // Size the buffer for the worst case once per image size, so the encoder
  // never reallocates behind our back.
  const unsigned long needed = tjBufSize(image.width, image.height, TJSAMP_420);
  // tjBufSize gives (unsigned long)-1 when it cannot size the image, so nothing is encoded then.
  if (needed == static_cast<unsigned long>(-1)) return {};
  if (needed > bufferSize_) {
    if (buffer_) tjFree(buffer_);
    buffer_ = tjAlloc(static_cast<int>(needed));
    bufferSize_ = buffer_ ? needed : 0;
    if (!buffer_) return {};
  }
  unsigned long size = bufferSize_;
  // TJFLAG_NOREALLOC makes compression fail rather than grow buffer_, which is why buffer_ was
  // sized for the worst case; size comes back as the bytes written.
  const int rc = tjCompress2(static_cast<tjhandle>(handle_), image.data, image.width, image.stride, image.height,
                             TJPF_BGRX, &buffer_, &size, TJSAMP_420, quality, TJFLAG_NOREALLOC | TJFLAG_FASTDCT);
  if (rc != 0 || size == 0) return {};
  // Copied out because buffer_ is overwritten by the next call.
  return std::vector<std::uint8_t>(buffer_, buffer_ + size);
}

}  // namespace qmz
