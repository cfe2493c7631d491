/*
 * Holds the shared asio SSL context behind TlsServerContext's opaque Impl.
 */
#pragma once

#include <memory>

#include <asio/ssl/context.hpp>

#include "http/TlsServerContext.hpp"

namespace qmz {

struct TlsServerContext::Impl {
  std::shared_ptr<asio::ssl::context> context;
};

}  // namespace qmz
