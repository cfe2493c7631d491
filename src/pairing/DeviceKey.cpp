/*
 * Holds a paired device's P-256 public key as an OpenSSL EVP_PKEY and checks its signatures.
 * fromX963 passes an uncompressed point through an OSSL_PARAM builder into EVP_PKEY_fromdata, then
 * runs a public-key check, and only a key that passes both is wrapped in a DeviceKey. x963 exports
 * the encoded point again. verify first requires canonical DER and only then asks OpenSSL to check
 * an ECDSA signature over SHA-256. The deleter structs let each OpenSSL object be freed on every
 * early return.
 */
#include "pairing/DeviceKey.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <utility>

namespace qmz {

namespace {

// Deleters that let std::unique_ptr release each OpenSSL object type with its matching free
// function.
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct SigFree {
  void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};

}  // namespace

// Sole owner of the EVP_PKEY; copying is deleted so the key is freed exactly once.
struct DeviceKey::Handle {
  explicit Handle(EVP_PKEY* key) : pkey(key) {}
  ~Handle() { EVP_PKEY_free(pkey); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  EVP_PKEY* pkey;
};

DeviceKey::DeviceKey(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// Defaulted here, where Handle is a complete type, so std::unique_ptr<Handle> can destroy it.
DeviceKey::~DeviceKey() = default;
DeviceKey::DeviceKey(DeviceKey&& other) noexcept = default;
DeviceKey& DeviceKey::operator=(DeviceKey&& other) noexcept = default;

std::optional<DeviceKey> DeviceKey::fromX963(std::span<const std::uint8_t> bytes) {
  // OpenSSL also takes compressed (0x02/0x03) and hybrid (0x06/0x07) points;
  // only the uncompressed form is a device key.
  if (bytes.size() != x963Size || bytes[0] != 0x04) return std::nullopt;

  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> builder(OSSL_PARAM_BLD_new());
  if (!builder ||
      OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, bytes.data(),
                                       bytes.size()) != 1) {
    return std::nullopt;
  }
  // A null params result is checked on the next line, together with the context.
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(builder.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return std::nullopt;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1 || raw == nullptr) {
    return std::nullopt;
  }
  // Wrapped at once so the new key is freed if the public check below fails.
  auto handle = std::make_unique<Handle>(raw);

  // Decoding the point already rejects points off the curve; the explicit
  // check keeps that true whatever the provider does.
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr));
  // The check context is declared after the handle, so it is destroyed before the key it was made
  // from.
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return std::nullopt;
  return DeviceKey(std::move(handle));
}

std::vector<std::uint8_t> DeviceKey::x963() const {
  // Sized for the 65-byte point; the buffer is resized to the length OpenSSL reports, and a failed
  // export gives an empty vector.
  std::vector<std::uint8_t> point(x963Size);
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(handle_->pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                      point.data(), point.size(), &length) != 1) {
    return {};
  }
  point.resize(length);
  return point;
}

bool DeviceKey::isCanonicalDerSignature(std::span<const std::uint8_t> der) {
  // A P-256 DER signature is at most 72 bytes, so the 1024-byte cap refuses only oversized input
  // before it is parsed.
  if (der.empty() || der.size() > 1024) return false;
  const unsigned char* cursor = der.data();
  std::unique_ptr<ECDSA_SIG, SigFree> sig(
      d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())));
  // d2i_ECDSA_SIG advances cursor past the bytes it consumed; stopping short of the end means
  // trailing bytes.
  if (!sig || cursor != der.data() + der.size()) return false;
  unsigned char* encoded = nullptr;
  // With a null output pointer, i2d_ECDSA_SIG allocates the encoding itself. An integer padded
  // with an extra 0x00 decodes to the same value but re-encodes one byte shorter, so the lengths
  // differ and the signature is refused.
  const int length = i2d_ECDSA_SIG(sig.get(), &encoded);
  const bool same = length > 0 && static_cast<std::size_t>(length) == der.size() &&
                    std::equal(der.begin(), der.end(), encoded);
  OPENSSL_free(encoded);
  return same;
}

bool DeviceKey::verify(std::string_view message, std::span<const std::uint8_t> signature) const {
  // The canonical form is enforced before OpenSSL parses the signature again.
  if (!isCanonicalDerSignature(signature)) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The message is hashed with SHA-256 inside the verify call; callers pass it unhashed.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, handle_->pkey) != 1) {
    return false;
  }
  // EVP_DigestVerify returns 1 only for a valid signature; 0 and negative errors both give false.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace qmz
