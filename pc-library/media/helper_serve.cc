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
std::optional<std::pair<ReadOptions, std::vector<std::string>>> decodeReadManyRequest(std::string_view request);
}  // namespace detail

namespace {

// A switch for tests only: LYRAVALE_TEST_HELPER_FAULT holds entries such as
// "crash:TEXT", "hang:TEXT" or "oom:TEXT", separated by commas; a helper given a
// request whose path or bytes hold TEXT then ends abruptly, stops answering, or
// takes memory until it is stopped, so that the tests can show what the server
// does when a file ends its helper. Without the variable nothing is looked for.
struct Fault {
  enum Kind { kCrash, kHang, kOom } kind;
  std::string marker;
};

std::vector<Fault> faultsFromEnvironment() {
  std::vector<Fault> faults;
  const char* value = std::getenv("LYRAVALE_TEST_HELPER_FAULT");
  if (value == nullptr) return faults;
  for (std::string_view rest = value; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    for (auto [prefix, kind] : {std::pair{std::string_view("crash:"), Fault::kCrash},
                                {std::string_view("hang:"), Fault::kHang},
                                {std::string_view("oom:"), Fault::kOom}}) {
      if (item.starts_with(prefix) && item.size() > prefix.size()) {
        faults.push_back(Fault{kind, std::string(item.substr(prefix.size()))});
      }
    }
  }
  return faults;
}

[[noreturn]] void act(Fault::Kind kind) {
  switch (kind) {
    case Fault::kCrash:
      std::abort();
    case Fault::kHang:
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    case Fault::kOom: {
      std::vector<std::vector<char>> held;
      for (;;) held.emplace_back(16u << 20, 'x');
    }
  }
  std::abort();
}

void maybeFault(std::string_view request) {
  static const std::vector<Fault> faults = faultsFromEnvironment();
  for (const Fault& f : faults) {
    if (request.find(f.marker) != std::string_view::npos) act(f.kind);
  }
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
    case HelperOp::kReadMany: {
      const auto r = detail::decodeReadManyRequest(request);
      if (!r) return {};
      std::vector<std::string> replies;
      replies.reserve(r->second.size());
      for (const std::string& path : r->second) replies.push_back(encodeReadReply(readMedia(path, r->first)));
      return encodeReadManyReply(replies);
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
  // The pass's helpers run below the priority of requests, as the pass does.
  if (args.size() >= 4 && args[3] == kHelperLowPriority) lowerOwnPriority();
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
