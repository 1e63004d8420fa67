// The helper's side: one request in, one plain reply out. TagLib (through
// media.cc) and stb (through picture.cc) are called from here and nowhere else
// in the server's program, and here they run inside the helper process.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pc-library/media/helper.h"
#include "pc-library/media/helper_protocol.h"
#include "pc-library/media/process.h"

namespace lyravale::media {

namespace detail {
std::optional<ReadRequest> decodeReadRequest(std::string_view request, bool fromBytes);
std::optional<ScaleRequest> decodeScaleRequest(std::string_view request);
}  // namespace detail

namespace {

// A switch for tests only: with LYRAVALE_TEST_HELPER_FAULT set to "crash:TEXT",
// "hang:TEXT" or "oom:TEXT", a helper given a request whose path or bytes hold
// TEXT ends abruptly, stops answering, or takes memory until it is stopped, so
// that the tests can show what the server does when a file ends its helper.
struct Fault {
  enum Kind { kNone, kCrash, kHang, kOom } kind = kNone;
  std::string marker;
};

Fault faultFromEnvironment() {
  Fault f;
  const char* value = std::getenv("LYRAVALE_TEST_HELPER_FAULT");
  if (value == nullptr) return f;
  const std::string_view v(value);
  for (auto [prefix, kind] : {std::pair{"crash:", Fault::kCrash}, {"hang:", Fault::kHang}, {"oom:", Fault::kOom}}) {
    if (v.starts_with(prefix) && v.size() > std::string_view(prefix).size()) {
      f.kind = kind;
      f.marker = std::string(v.substr(std::string_view(prefix).size()));
    }
  }
  return f;
}

void act(const Fault& f) {
  switch (f.kind) {
    case Fault::kNone:
      return;
    case Fault::kCrash:
      std::abort();
    case Fault::kHang:
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    case Fault::kOom: {
      std::vector<std::vector<char>> held;
      for (;;) held.emplace_back(16u << 20, 'x');
    }
  }
}

void maybeFault(std::string_view request) {
  static const Fault fault = faultFromEnvironment();
  if (fault.kind != Fault::kNone && request.find(fault.marker) != std::string_view::npos) act(fault);
}

}  // namespace

std::string answerRequest(std::string_view request) {
  if (request.empty()) return {};
  maybeFault(request);
  const auto op = static_cast<HelperOp>(request[0]);
  request.remove_prefix(1);
  switch (op) {
    case HelperOp::kRead:
    case HelperOp::kReadBytes: {
      const bool fromBytes = op == HelperOp::kReadBytes;
      const std::optional<ReadRequest> r = detail::decodeReadRequest(request, fromBytes);
      if (!r) return {};
      return encodeReadReply(fromBytes ? readMediaBytes(r->bytes, r->path, r->options)
                                       : readMedia(r->path, r->options));
    }
    case HelperOp::kScale: {
      const std::optional<ScaleRequest> r = detail::decodeScaleRequest(request);
      if (!r) return {};
      std::vector<Scaled> made = scalePictureTo(r->bytes, r->sizes);
      std::vector<ScaledPicture> results(made.size());
      for (std::size_t i = 0; i < made.size(); ++i) {
        results[i].error = made[i].error;
        results[i].jpeg = std::move(made[i].jpeg);
        results[i].width = made[i].width;
        results[i].height = made[i].height;
      }
      return encodeScaleReply(results);
    }
  }
  return {};
}

int helperMain(const std::vector<std::string>& args) {
  // The cap comes first, before any request is read.
  std::size_t cap = 0;
  if (args.size() >= 3) cap = static_cast<std::size_t>(std::strtoull(args[2].c_str(), nullptr, 10));
  if (cap > 0) limitOwnMemory(cap);
  std::string request;
  for (;;) {
    unsigned char head[4];
    if (!readInput(reinterpret_cast<char*>(head), sizeof head)) return 0;
    const uint32_t n = static_cast<uint32_t>(head[0]) | static_cast<uint32_t>(head[1]) << 8 |
                       static_cast<uint32_t>(head[2]) << 16 | static_cast<uint32_t>(head[3]) << 24;
    if (n > kMaxHelperMessage) return 1;
    request.resize(n);
    if (!readInput(request.data(), n)) return 1;
    const std::string reply = answerRequest(request);
    std::string().swap(request);
    const auto len = static_cast<uint32_t>(reply.size());
    const char out[4] = {static_cast<char>(len), static_cast<char>(len >> 8), static_cast<char>(len >> 16),
                         static_cast<char>(len >> 24)};
    if (!writeOutput(out, sizeof out) || !writeOutput(reply.data(), reply.size())) return 1;
  }
}

}  // namespace lyravale::media
