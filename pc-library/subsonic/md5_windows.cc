#include <windows.h>
#include <bcrypt.h>

#include <climits>

#include "pc-library/subsonic/md5.h"

namespace lyravale::subsonic {
namespace {

// The provider is opened once and kept for the life of the process; CNG allows
// one algorithm handle to serve any number of threads at once.
BCRYPT_ALG_HANDLE md5Provider() {
  static const BCRYPT_ALG_HANDLE alg = []() -> BCRYPT_ALG_HANDLE {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (BCryptOpenAlgorithmProvider(&h, BCRYPT_MD5_ALGORITHM, nullptr, 0) != 0) return nullptr;
    return h;
  }();
  return alg;
}

}  // namespace

Md5Digest md5(std::string_view data) {
  Md5Digest out = {};
  const BCRYPT_ALG_HANDLE alg = md5Provider();
  // Passcodes and salts are far below BCryptHash's 4 GiB input limit.
  if (alg == nullptr || data.size() > ULONG_MAX) return out;
  auto* input = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
  if (BCryptHash(alg, nullptr, 0, input, static_cast<ULONG>(data.size()), out.data(),
                 static_cast<ULONG>(out.size())) != 0) {
    out = {};
  }
  return out;
}

}  // namespace lyravale::subsonic
