#include <openssl/evp.h>

#include "pc-library/library/digest.h"

namespace lyravale::library {
namespace {

// Fetching once spares every digest the provider lookup that EVP_sha1() implies.
const EVP_MD* sha1Method() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md != nullptr ? md : EVP_sha1();
}

const EVP_MD* md5Method() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md != nullptr ? md : EVP_md5();
}

// Digests `data` with `method` into `out`; leaves `out` all zero on failure.
template <size_t N>
void digestInto(const EVP_MD* method, std::string_view data, std::array<uint8_t, N>& out) {
  unsigned char md[EVP_MAX_MD_SIZE] = {};
  unsigned int n = 0;
  out = {};
  if (EVP_Digest(data.data(), data.size(), md, &n, method, nullptr) == 1 && n == N) {
    for (size_t i = 0; i < N; ++i) out[i] = md[i];
  }
}

}  // namespace

Sha1Digest sha1(std::string_view data) {
  Sha1Digest out;
  digestInto(sha1Method(), data, out);
  return out;
}

Md5Digest md5(std::string_view data) {
  Md5Digest out;
  digestInto(md5Method(), data, out);
  return out;
}

Sha1::Sha1() : state_(EVP_MD_CTX_new()) {}

Sha1::~Sha1() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state_)); }

Sha1Digest Sha1::digest(std::string_view data) {
  auto* ctx = static_cast<EVP_MD_CTX*>(state_);
  if (ctx == nullptr) return sha1(data);
  unsigned char md[EVP_MAX_MD_SIZE] = {};
  unsigned int n = 0;
  Sha1Digest out = {};
  // Initialising a kept context with the method it already has takes no new
  // reference to the method.
  if (EVP_DigestInit_ex2(ctx, sha1Method(), nullptr) == 1 &&
      EVP_DigestUpdate(ctx, data.data(), data.size()) == 1 &&
      EVP_DigestFinal_ex(ctx, md, &n) == 1 && n == out.size()) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = md[i];
  }
  return out;
}

}  // namespace lyravale::library
