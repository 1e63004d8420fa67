// A stand-in for ffmpeg for the end-to-end tests of transcoding, built for both
// systems (Debian has no Windows ffmpeg). It ignores its arguments and does what
// FAKE_FFMPEG_MODE says:
//   slow   (the default) writes FAKE_FFMPEG_BYTES bytes (default 262144) of the
//          known stream byte(i) = i % 251, 8 KiB every 20 ms, then ends with status 0;
//   hang   writes nothing and never ends;
//   exit   writes one line to standard error and ends at once with status 1;
//   noisy  writes 8 MiB to standard error, then the known stream at full speed;
//   fast   writes the known stream at full speed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

void writeKnown(long long total, bool slowly) {
  std::vector<char> piece(8192);
  for (long long at = 0; at < total;) {
    const std::size_t n = static_cast<std::size_t>(std::min<long long>(total - at, piece.size()));
    for (std::size_t i = 0; i < n; ++i) piece[i] = static_cast<char>((at + static_cast<long long>(i)) % 251);
    if (std::fwrite(piece.data(), 1, n, stdout) != n) std::exit(2);  // the reader is gone
    std::fflush(stdout);
    at += static_cast<long long>(n);
    if (slowly) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int main() {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  const char* modeVar = std::getenv("FAKE_FFMPEG_MODE");
  const std::string mode = modeVar != nullptr ? modeVar : "slow";
  const char* bytesVar = std::getenv("FAKE_FFMPEG_BYTES");
  const long long total = bytesVar != nullptr ? std::atoll(bytesVar) : 262144;
  if (mode == "hang") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  if (mode == "exit") {
    std::fputs("fake ffmpeg: cannot open the input\n", stderr);
    return 1;
  }
  if (mode == "noisy") {
    const std::string line(1023, 'e');
    for (int i = 0; i < 8192; ++i) std::fprintf(stderr, "%s\n", line.c_str());
    writeKnown(total, false);
    return 0;
  }
  writeKnown(total, mode != "fast");
  return 0;
}
