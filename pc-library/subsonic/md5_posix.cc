#include <openssl/evp.h>

#include "pc-library/subsonic/md5.h"

namespace lyravale::subsonic {
namespace {

const EVP_MD* md5Method() {
  // Fetching once spares every digest the provider lookup that EVP_md5() implies.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md != nullptr ? md : EVP_md5();
}

}  // namespace

Md5Digest md5(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE] = {};
  unsigned int n = 0;
  Md5Digest out = {};
  if (EVP_Digest(data.data(), data.size(), md, &n, md5Method(), nullptr) == 1 && n == out.size()) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = md[i];
  }
  return out;
}

}  // namespace lyravale::subsonic
