/*
 * Keeps one pin string behind a mutex; current() returns a copy made while locked, and snapshot()
 * simply calls it.
 */
#include "tls/TLSPinHolder.hpp"

#include <utility>

namespace qmz {

TLSPinHolder::TLSPinHolder(std::string initial) : current_(std::move(initial)) {}

std::string TLSPinHolder::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void TLSPinHolder::update(std::string pin) {
  std::lock_guard lock(mutex_);
  current_ = std::move(pin);
}

std::string TLSPinHolder::snapshot() const { return current(); }

}  // namespace qmz
