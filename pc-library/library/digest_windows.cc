#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <climits>

#include "pc-library/library/digest.h"

namespace lyravale::library {
namespace {

// The providers are opened once and kept for the life of the process; CNG allows
// one algorithm handle to serve any number of threads at once.
BCRYPT_ALG_HANDLE openProvider(LPCWSTR algorithm) {
  BCRYPT_ALG_HANDLE h = nullptr;
  if (BCryptOpenAlgorithmProvider(&h, algorithm, nullptr, 0) != 0) return nullptr;
  return h;
}

// Hashes `data` with `alg` into `out`; leaves `out` all zero on failure.
template <size_t N>
void hashInto(BCRYPT_ALG_HANDLE alg, std::string_view data, std::array<uint8_t, N>& out) {
  out = {};
  // Paths, passcodes and salts are far below BCryptHash's 4 GiB input limit.
  if (alg == nullptr || data.size() > ULONG_MAX) return;
  auto* input = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
  if (BCryptHash(alg, nullptr, 0, input, static_cast<ULONG>(data.size()), out.data(), static_cast<ULONG>(N)) != 0) {
    out = {};
  }
}

}  // namespace

Sha1Digest sha1(std::string_view data) {
  static const BCRYPT_ALG_HANDLE alg = openProvider(BCRYPT_SHA1_ALGORITHM);
  Sha1Digest out;
  hashInto(alg, data, out);
  return out;
}

Md5Digest md5(std::string_view data) {
  static const BCRYPT_ALG_HANDLE alg = openProvider(BCRYPT_MD5_ALGORITHM);
  Md5Digest out;
  hashInto(alg, data, out);
  return out;
}

// BCryptHash keeps no state between calls that would be worth holding here.
Sha1::Sha1() : state_(nullptr) {}

Sha1::~Sha1() = default;

Sha1Digest Sha1::digest(std::string_view data) { return sha1(data); }

}  // namespace lyravale::library
