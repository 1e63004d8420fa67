#include "pc-library/subsonic/args.h"

#include <limits>

namespace lyravale::subsonic {
namespace {

constexpr int64_t kLargestCount = std::numeric_limits<int32_t>::max();

}  // namespace

std::optional<int64_t> decimalDigits(std::string_view text, std::size_t maxDigits) {
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string quotedValue(std::string_view text) {
  std::string out = "\"";
  out.append(text.substr(0, 40));
  if (text.size() > 40) out.append("...");
  out.push_back('"');
  return out;
}

Args::Args(const web::Params& query, const web::Params* body) : query_(query), body_(body) {}

std::string_view Args::first(std::string_view name) const {
  for (const auto& [n, v] : query_.pairs()) {
    if (n == name) return v;
  }
  if (body_ != nullptr) {
    for (const auto& [n, v] : body_->pairs()) {
      if (n == name) return v;
    }
  }
  // An absent name and one given with an empty value look alike here; has() tells them apart.
  return {};
}

bool Args::has(std::string_view name) const { return query_.has(name) || (body_ != nullptr && body_->has(name)); }

std::vector<std::string_view> Args::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : query_.pairs()) {
    if (n == name) out.push_back(v);
  }
  if (body_ != nullptr) {
    for (const auto& [n, v] : body_->pairs()) {
      if (n == name) out.push_back(v);
    }
  }
  return out;
}

Failure Args::one(std::string_view name, std::string_view& out) const {
  out = {};
  bool seen = false;
  for (std::string_view v : all(name)) {
    // `seen` marks that a value was taken, since `out` also starts empty: "n=5" must not clash
    // with that start, while "n=&n=5" must fail.
    if (seen && v != out) {
      return ssError{kGenericError, "parameter \"" + std::string(name) + "\" is given more than once with different values"};
    }
    out = v;
    seen = true;
  }
  return std::nullopt;
}

Failure Args::required(std::string_view name, std::string_view& out) const {
  if (Failure f = one(name, out)) return f;
  if (out.empty()) return ssError{kMissingParameter, "required parameter \"" + std::string(name) + "\" is missing"};
  return std::nullopt;
}

Failure Args::count(std::string_view name, int64_t fallback, int64_t max, int64_t& out) const {
  std::string_view text;
  if (Failure f = one(name, text)) return f;
  if (text.empty()) {
    out = fallback;
    return std::nullopt;
  }
  const std::optional<int64_t> v = decimalDigits(text, 10);
  if (!v || *v > kLargestCount) {
    return ssError{kGenericError, "parameter \"" + std::string(name) + "\" must be a whole number from 0 to " +
                                      std::to_string(kLargestCount) + ", not " + quotedValue(text)};
  }
  out = std::min(*v, max);
  return std::nullopt;
}

Failure Args::integer(std::string_view name, std::optional<int64_t>& out) const {
  std::string_view text;
  if (Failure f = one(name, text)) return f;
  out.reset();
  if (text.empty()) return std::nullopt;
  const bool negative = text.front() == '-';
  const std::optional<int64_t> v = decimalDigits(negative ? text.substr(1) : text, 10);
  if (!v || *v > kLargestCount) {
    return ssError{kGenericError,
                   "parameter \"" + std::string(name) + "\" must be a whole number, not " + quotedValue(text)};
  }
  out = negative ? -*v : *v;
  return std::nullopt;
}

}  // namespace lyravale::subsonic
