// The files the host reads back at start, as a damaged disk or another
// program may leave them: the paired-device store, the TLS material (three
// DER files) and the assistant token. The first byte picks the file. Loading
// never crashes, and what it hands on must be usable.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "http/TlsServerContext.hpp"
#include "pairing/AITokenManager.hpp"
#include "pairing/PairedDeviceStore.hpp"
#include "tls/TLSManager.hpp"

namespace {

namespace fs = std::filesystem;

/// A private folder for this process, removed at exit.
const fs::path& folder() {
  static const fs::path path = [] {
    char pattern[] = "/tmp/qmz-fuzz-files-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  static const struct Remover {
    ~Remover() {
      std::error_code ignored;
      fs::remove_all(folder(), ignored);
    }
  } remover;
  return path;
}

void writeFile(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// Splits off a piece whose length is given by the next two bytes.
std::string_view takePiece(std::string_view& rest) {
  if (rest.size() < 2) {
    auto all = rest;
    rest = {};
    return all;
  }
  std::size_t length = static_cast<unsigned char>(rest[0]) | (static_cast<unsigned char>(rest[1]) << 8);
  rest.remove_prefix(2);
  auto piece = rest.substr(0, length);
  rest.remove_prefix(piece.size());
  return piece;
}

void pairedDevices(std::string_view bytes) {
  fs::path file = folder() / "devices" / "paired_devices.json";
  std::error_code ignored;
  fs::remove_all(file.parent_path(), ignored);
  writeFile(file, bytes);
  qmz::PairedDeviceStore store(file);
  auto devices = store.load();
  store.save(devices, 1);  // what was kept can be written back
}

void tlsMaterial(std::string_view bytes) {
  fs::path directory = folder() / "tls";
  std::error_code ignored;
  fs::remove_all(directory, ignored);
  qmz::TLSManager manager(directory);
  std::string_view rest = bytes;
  writeFile(manager.certificatePath(), takePiece(rest));
  writeFile(manager.rootCertificatePath(), takePiece(rest));
  writeFile(manager.privateKeyPath(), rest);
  try {
    (void)manager.persistedLeafMissingSANLabels({"192.168.1.20", "host.local"});
  } catch (const qmz::TLSError&) {
  }
  // Kept or issued anew, the material must be what the server can present.
  auto material = manager.loadOrCreate({"192.168.1.20"});
  (void)qmz::TlsServerContext::fromDer(material.certificateChainDER(), material.privateKeyDER);
}

void token(std::string_view bytes) {
  fs::path file = folder() / "token" / "ai_token";
  writeFile(file, bytes);
  try {
    auto material = qmz::AITokenManager(file).loadOrCreate();
    if (material.token.empty()) __builtin_trap();
  } catch (const qmz::AITokenManagerError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      pairedDevices(bytes);
      break;
    case 1:
      tlsMaterial(bytes);
      break;
    default:
      token(bytes);
      break;
  }
  return 0;
}
