#include "capture/ImageScaler.hpp"

#include <libyuv/scale_argb.h>

namespace qmz {

BgraImage ImageScaler::scale(const BgraImage& source, int width, int height) {
  if (source.empty() || width < 1 || height < 1) return {};
  if (source.width == width && source.height == height) return source;
  const int stride = width * 4;
  buffer_.resize(static_cast<std::size_t>(stride) * static_cast<std::size_t>(height));
  // libyuv's "ARGB" is B, G, R, A in memory: exactly our layout. Box
  // filtering keeps text legible when a large display is shrunk a lot.
  const int rc = libyuv::ARGBScale(source.data, source.stride, source.width, source.height, buffer_.data(), stride,
                                   width, height, libyuv::kFilterBox);
  if (rc != 0) return {};
  return BgraImage{buffer_.data(), width, height, stride};
}

}  // namespace qmz
