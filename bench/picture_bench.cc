// Cover-art scaling speed: a 1500 × 1500 JPEG (quality 90, made here from
// gradients and noise so that it has the detail of a photograph) scaled to fit
// 300 × 300 and 256 × 256, timed step by step: decodePicture (decode and the
// full-size RGB copy it returns), reducePixels (box average by the whole factor,
// then the filter for the rest when there is one), encodeJpeg, and scalePicture
// as a whole. scalePicture reduces straight from the decoder's pixels and skips
// the RGB copy, so it takes less than the sum of the steps. scalePictureTo
// decodes once (a JPEG row by row) for one size or for all the cover steps at
// once, what a helper does for the requests of one source. Not a test: it
// prints figures and asserts nothing.
//
//   picture_bench [--benchmark_repetitions=N] [Google Benchmark options]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "pc-library/media/picture.h"

namespace {

using namespace lyravale::media;

constexpr int kSide = 1500;

const std::string& sourceJpeg() {
  static const std::string jpeg = [] {
    Pixels p{kSide, kSide, std::vector<uint8_t>(static_cast<std::size_t>(kSide) * kSide * 3)};
    uint32_t state = 12345;
    uint8_t* q = p.rgb.data();
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x, q += 3) {
        state = state * 1664525u + 1013904223u;
        const int noise = static_cast<int>(state >> 27) - 16;  // -16 .. 15
        const auto clamp = [](int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
        q[0] = clamp(x * 255 / kSide + noise);
        q[1] = clamp(y * 255 / kSide + noise / 2);
        q[2] = clamp(((x / 60 + y / 60) % 2 ? 200 : 60) + noise);
      }
    }
    std::string j = encodeJpeg(p, 90);
    std::fprintf(stderr, "source: %d x %d JPEG, %zu bytes\n", kSide, kSide, j.size());
    return j;
  }();
  return jpeg;
}

void BM_Decode(benchmark::State& state) {
  const std::string& jpeg = sourceJpeg();
  for (auto _ : state) {
    Decoded d = decodePicture(jpeg);
    benchmark::DoNotOptimize(d.pixels.rgb.data());
  }
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

void BM_Reduce(benchmark::State& state) {
  const Decoded d = decodePicture(sourceJpeg());
  const PictureSize target = fitWithin({d.pixels.width, d.pixels.height}, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Pixels p = reducePixels(d.pixels, target);
    benchmark::DoNotOptimize(p.rgb.data());
  }
}
BENCHMARK(BM_Reduce)->Arg(300)->Arg(256)->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State& state) {
  const Decoded d = decodePicture(sourceJpeg());
  const int size = static_cast<int>(state.range(0));
  const Pixels p = reducePixels(d.pixels, fitWithin({d.pixels.width, d.pixels.height}, size));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string j = encodeJpeg(p);
    bytes = j.size();
    benchmark::DoNotOptimize(j.data());
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Encode)->Arg(300)->Arg(256)->Unit(benchmark::kMillisecond);

void BM_ScalePicture(benchmark::State& state) {
  const std::string& jpeg = sourceJpeg();
  const int size = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Scaled s = scalePicture(jpeg, size);
    if (s.error) state.SkipWithError("scalePicture failed");
    benchmark::DoNotOptimize(s.jpeg.data());
  }
}
BENCHMARK(BM_ScalePicture)->Arg(300)->Arg(256)->Unit(benchmark::kMillisecond);

void BM_ScalePictureTo(benchmark::State& state) {
  const std::string& jpeg = sourceJpeg();
  const std::vector<int> sizes = state.range(0) == 0 ? std::vector<int>{32, 64, 128, 256, 300, 512, 600, 1024, 2048}
                                                     : std::vector<int>{static_cast<int>(state.range(0))};
  for (auto _ : state) {
    std::vector<Scaled> s = scalePictureTo(jpeg, sizes);
    if (s.empty() || s.front().error) state.SkipWithError("scalePictureTo failed");
    benchmark::DoNotOptimize(s.data());
  }
  state.SetLabel(state.range(0) == 0 ? "all nine steps" : "one size");
}
BENCHMARK(BM_ScalePictureTo)->Arg(300)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
