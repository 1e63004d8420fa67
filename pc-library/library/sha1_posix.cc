#include <openssl/evp.h>

#include "pc-library/library/sha1.h"

namespace lyravale::library {
namespace {

const EVP_MD* sha1Method() {
  // Fetching once spares every digest the provider lookup that EVP_sha1() implies.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md != nullptr ? md : EVP_sha1();
}

}  // namespace

Sha1Digest sha1(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE] = {};
  unsigned int n = 0;
  Sha1Digest out = {};
  if (EVP_Digest(data.data(), data.size(), md, &n, sha1Method(), nullptr) == 1 && n == out.size()) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = md[i];
  }
  return out;
}

}  // namespace lyravale::library
