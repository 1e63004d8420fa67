#include "pc-library/media/structure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "pc-library/library/temp_tree.h"
#include "pc-library/media/media.h"

namespace lyravale::media {
namespace {

// ---- building structures ---------------------------------------------------------------

std::string be32(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::string le32(uint32_t n) {
  return {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
}

std::string syncsafe(uint32_t n) {
  return {static_cast<char>((n >> 21) & 0x7F), static_cast<char>((n >> 14) & 0x7F), static_cast<char>((n >> 7) & 0x7F),
          static_cast<char>(n & 0x7F)};
}

// An ID3v2.4 frame; `flags` is the second flag byte (0x08 compressed, 0x01 with a
// data length).
std::string frame24(const std::string& id, const std::string& body, char flags = 0) {
  return id + syncsafe(static_cast<uint32_t>(body.size())) + '\0' + flags + body;
}

std::string tag24(const std::string& frames, char flags = 0) {
  return std::string("ID3\x04\0", 5) + flags + syncsafe(static_cast<uint32_t>(frames.size())) + frames;
}

std::string text24(const std::string& id, const std::string& text) { return frame24(id, '\x03' + text); }

std::string chap(const std::string& embedded) { return frame24("CHAP", std::string("c\0", 2) + std::string(16, '\0') + embedded); }

// A TIT2 flagged compressed, with its data length: the bytes need not inflate,
// since no one may try.
std::string compressedTitle() { return frame24("TIT2", syncsafe(1u << 30) + std::string(64, 'z'), '\x09'); }

// CHAP frames nested `depth` deep around `inner`, built outside in.
std::string nestedChapters(int depth, const std::string& inner) {
  std::vector<uint32_t> sizes(static_cast<std::size_t>(depth));
  uint32_t below = static_cast<uint32_t>(inner.size());
  for (int i = depth - 1; i >= 0; --i) {
    sizes[static_cast<std::size_t>(i)] = 18 + below;
    below = 10 + sizes[static_cast<std::size_t>(i)];
  }
  std::string out;
  out.reserve(below);
  for (int i = 0; i < depth; ++i) {
    out += "CHAP" + syncsafe(sizes[static_cast<std::size_t>(i)]) + std::string(2, '\0');
    out += std::string("c\0", 2) + std::string(16, '\0');
  }
  return out + inner;
}

// MP4 containers nested `depth` deep, each holding the next.
std::string nestedAtoms(int depth, const std::string& name) {
  std::string out;
  out.reserve(static_cast<std::size_t>(depth) * 8);
  for (int i = 0; i < depth; ++i) out += be32(static_cast<uint32_t>(8 * (depth - i))) + name;
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(library::test::fsPath(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ReadAt over(const std::string& bytes) {
  return [&bytes](int64_t offset, char* buffer, std::size_t n) -> std::optional<std::size_t> {
    if (offset < 0 || offset >= static_cast<int64_t>(bytes.size())) return 0;
    n = std::min(n, bytes.size() - static_cast<std::size_t>(offset));
    std::memcpy(buffer, bytes.data() + offset, n);
    return n;
  };
}

Structure walk(const std::string& bytes, Layout layout) {
  return walkStructure(over(bytes), static_cast<int64_t>(bytes.size()), layout);
}

// The bytes as the tag library sees them after the walk.
std::string patched(std::string bytes, const Structure& s) {
  Patches(s.patches).apply(0, bytes.data(), bytes.size());
  return bytes;
}

// ---- the walk -------------------------------------------------------------------------------

TEST(StructureTest, Id3CompressedFramesBecomeUnknownAtEveryDepth) {
  const std::string kept = text24("TIT2", "Kept");
  const struct {
    const char* what;
    std::string tag;
  } cases[] = {
      {"top level", tag24(kept + compressedTitle())},
      {"in a chapter", tag24(kept + chap(text24("TIT3", "x") + compressedTitle()))},
      {"in a table of contents",
       tag24(kept + frame24("CTOC", std::string("t\0\x03\x01", 4) + std::string("c\0", 2) + compressedTitle()))},
      {"in a chapter in a chapter", tag24(kept + chap(chap(compressedTitle())))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Structure s = walk(c.tag, Layout::kMpeg);
    ASSERT_FALSE(s.refused);
    const std::string seen = patched(c.tag, s);
    const std::size_t at = c.tag.rfind("TIT2");
    EXPECT_EQ(seen.substr(at, 4), "XCMP");
    EXPECT_EQ(seen.substr(at + 4, 4), c.tag.substr(at + 4, 4));  // the same size
    EXPECT_EQ(seen.substr(at + 8, 2), std::string(2, '\0'));     // no flags
    EXPECT_EQ(seen.substr(10, kept.size()), kept);
    // Nothing but the compressed frame's header changed.
    EXPECT_EQ(seen.substr(at + 10), c.tag.substr(at + 10));
    EXPECT_EQ(seen.substr(0, at), c.tag.substr(0, at));
  }
}

TEST(StructureTest, Id3ChaptersNestedBeyondTheBoundAreNotParsed) {
  // 200,000 levels, as a hostile file has them; the chapter at the bound is kept
  // as an unknown frame, so no frame inside it is made.
  const std::string tag = tag24(text24("TIT2", "Kept") + nestedChapters(200000, text24("TIT3", "deep")));
  const Structure s = walk(tag, Layout::kMpeg);
  ASSERT_FALSE(s.refused);
  ASSERT_EQ(s.patches.size(), 1u);
  const std::string seen = patched(tag, s);
  const std::size_t first = tag.find("CHAP");
  const std::size_t level = 28;  // each chapter's header and fields
  EXPECT_EQ(seen.substr(first + level * kMaxId3Depth, 4), "XCHP");
  for (int k = 0; k < kMaxId3Depth; ++k) EXPECT_EQ(seen.substr(first + level * static_cast<std::size_t>(k), 4), "CHAP");

  // Within the bound nothing changes.
  const std::string shallow = tag24(nestedChapters(kMaxId3Depth, text24("TIT3", "ok")));
  EXPECT_TRUE(walk(shallow, Layout::kMpeg).patches.empty());
}

TEST(StructureTest, Id3FramesBeyondTheCountReadAsPadding) {
  std::string frames = text24("TIT2", "Kept");
  for (int64_t k = 1; k < kMaxId3Frames + 500; ++k) frames += text24("TXXX", std::string("a\0b", 3));
  const std::string tag = tag24(frames);
  const Structure s = walk(tag, Layout::kMpeg);
  ASSERT_EQ(s.patches.size(), 1u);
  const std::size_t frameSize = text24("TXXX", std::string("a\0b", 3)).size();
  const std::size_t from = 10 + text24("TIT2", "Kept").size() + frameSize * static_cast<std::size_t>(kMaxId3Frames - 1);
  EXPECT_EQ(s.patches[0].offset, static_cast<int64_t>(from));
  EXPECT_EQ(s.patches[0].offset + s.patches[0].size, static_cast<int64_t>(tag.size()));

  // Frames inside one chapter count too; that chapter is then not parsed.
  std::string many;
  for (int64_t k = 0; k < kMaxId3Frames + 1; ++k) many += text24("TIT3", "x");
  const std::string chapters = tag24(text24("TIT2", "Kept") + chap(many) + text24("TALB", "After"));
  const std::string seen = patched(chapters, walk(chapters, Layout::kMpeg));
  EXPECT_EQ(seen.substr(chapters.find("CHAP"), 4), "XCHP");
  EXPECT_NE(seen.find("TALB"), std::string::npos);
}

TEST(StructureTest, Id3TagThatCannotBePatchedInPlaceIsBlanked) {
  // Unsynchronised as a whole (ID3v2.3): the frames are read from decoded bytes,
  // so the tag goes, not one frame.
  const std::string frames = "TIT2" + be32(5) + std::string(2, '\0') + std::string("\0Kept", 5) + "TALB" + be32(5) +
                             '\0' + '\x80' + "zzzzz";
  const std::string tag = std::string("ID3\x03\0\x80", 6) + syncsafe(static_cast<uint32_t>(frames.size())) + frames;
  const Structure s = walk(tag, Layout::kMpeg);
  const std::string seen = patched(tag, s);
  EXPECT_EQ(seen.substr(0, 5), tag.substr(0, 5));
  EXPECT_EQ(seen[5], '\0');
  EXPECT_EQ(seen.substr(10), std::string(frames.size(), '\0'));
}

TEST(StructureTest, Id3TagIsFoundWhereTagLibLooksForIt) {
  const std::string bad = tag24(compressedTitle());
  const std::string frame = "\xFF\xFB\x90\x64" + std::string(413, '\0');  // 128 kbit/s, 44.1 kHz: 417 bytes
  const struct {
    const char* what;
    std::string file;
    Layout layout;
    bool patched;
  } cases[] = {
      {"mp3, junk before the tag", std::string(3000, 'j') + bad + frame + frame, Layout::kMpeg, true},
      {"mp3, a frame first: no tag is read", frame + frame + bad, Layout::kMpeg, false},
      {"raw aac", bad + "\xFF\xF1\x50\x80\x02\x1F\xFC", Layout::kAdts, true},
      {"flac", bad + "fLaC" + std::string("\x80\0\0\x22", 4) + std::string(34, '\0'), Layout::kFlac, true},
      {"wav",
       "RIFF" + le32(4 + 8 + 16 + 8 + static_cast<uint32_t>(bad.size())) + "WAVEfmt " + le32(16) +
           std::string(16, '\x01') + "id3 " + le32(static_cast<uint32_t>(bad.size())) + bad,
       Layout::kWav, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Structure s = walk(c.file, c.layout);
    EXPECT_FALSE(s.refused);
    EXPECT_EQ(patched(c.file, s).find("XCMP") != std::string::npos, c.patched);
  }
}

TEST(StructureTest, Mp4AtomsNestedTooDeepAreSkippedAndTooManyRefused) {
  const std::string deep = nestedAtoms(400000, "udta");
  const Structure s = walk(deep, Layout::kMp4);
  ASSERT_FALSE(s.refused);
  ASSERT_EQ(s.patches.size(), 1u);
  EXPECT_EQ(patched(deep, s).substr(8 * kMaxMp4Depth, 8), deep.substr(8 * kMaxMp4Depth, 4) + "free");
  EXPECT_TRUE(walk(nestedAtoms(kMaxMp4Depth, "moov"), Layout::kMp4).patches.empty());

  std::string flat;
  for (int64_t k = 0; k <= kMaxMp4Atoms; ++k) flat += be32(8) + "free";
  EXPECT_TRUE(walk(flat, Layout::kMp4).refused);
  flat.resize(flat.size() - 8);
  EXPECT_FALSE(walk(flat, Layout::kMp4).refused);

  // The data atoms of a tag item count as atoms.
  std::string items;
  for (int64_t k = 0; k <= kMaxMp4Atoms; ++k) items += be32(12) + "data" + be32(1);
  const std::string item = be32(8 + static_cast<uint32_t>(items.size())) + "\251nam" + items;
  const std::string ilst = be32(8 + static_cast<uint32_t>(item.size())) + "ilst" + item;
  EXPECT_TRUE(walk(be32(8 + static_cast<uint32_t>(ilst.size())) + "moov" + ilst, Layout::kMp4).refused);
}

std::string flacHead() { return "fLaC" + std::string("\x00\0\0\x22", 4) + std::string(34, '\0'); }

TEST(StructureTest, FlacBlocksBeyondTheCountEndTheMetadata) {
  // 4 million empty SEEKTABLE blocks: 16 MiB of file, each an object in TagLib.
  std::string file = flacHead();
  file.reserve(file.size() + (16u << 20));
  for (int k = 0; k < 4000000; ++k) file += std::string("\x03\0\0\0", 4);
  file += std::string("\x81\0\0\0", 4);
  const Structure s = walk(file, Layout::kFlac);
  ASSERT_FALSE(s.refused);
  ASSERT_EQ(s.patches.size(), 1u);
  const std::size_t last = 4 + 38 + 4 * static_cast<std::size_t>(kMaxFlacBlocks - 2);
  EXPECT_EQ(patched(file, s).substr(last, 4), std::string("\x83\0\0\0", 4));
  EXPECT_EQ(patched(file, s).substr(last - 4, 4), std::string("\x03\0\0\0", 4));
}

TEST(StructureTest, VorbisCommentCountsAreLowered) {
  const std::string comment = le32(3) + "abc" + le32(0xFFFFFFFFu) + le32(3) + "A=b";
  // FLAC: the first VORBIS_COMMENT block.
  const std::string flac = flacHead() + '\x84' + be32(static_cast<uint32_t>(comment.size())).substr(1) + comment;
  const std::string seen = patched(flac, walk(flac, Layout::kFlac));
  EXPECT_EQ(seen.substr(flac.size() - comment.size() + 7, 4), le32(kMaxComments));

  // Ogg Vorbis: the comment packet, its count split across two pages.
  auto page = [](const std::string& body, bool finished) {
    std::string lacing;
    for (std::size_t left = body.size(); left >= 255; left -= 255) lacing += '\xFF';
    if (finished) lacing += static_cast<char>(body.size() % 255);
    return std::string("OggS\0\0", 6) + std::string(20, '\0') + static_cast<char>(lacing.size()) + lacing + body;
  };
  const std::string ident = page("\x01vorbis" + std::string(23, '\0'), true);
  // A vendor of 250 bytes puts the count at bytes 261..264 of the packet, past the
  // first page's one 255-byte segment.
  std::string ogg = ident;
  std::string p2 = "\x03vorbis" + le32(250) + std::string(250, 'v') + le32(0xFFFFFFFFu) + le32(3) + "A=b";
  ogg += std::string("OggS\0\0", 6) + std::string(20, '\0') + "\x01\xFF" + p2.substr(0, 255);
  const std::string rest = p2.substr(255);
  ogg += std::string("OggS\0\x01", 6) + std::string(20, '\0') + '\x01' + static_cast<char>(rest.size()) + rest;
  const Structure s = walk(ogg, Layout::kOggVorbis);
  ASSERT_EQ(s.patches.size(), 4u);
  const std::string seenOgg = patched(ogg, s);
  EXPECT_EQ(seenOgg.substr(ogg.size() - rest.size() + 6, 4), le32(kMaxComments));
  EXPECT_EQ(seenOgg.substr(0, ogg.size() - rest.size()), ogg.substr(0, ogg.size() - rest.size()));
}

TEST(StructureTest, PatchesApplyToEveryReadThatTouchesThem) {
  const Patches p({{10, 4, "abcd"}, {2, 3, {}}, {30, 20, {}}, {12, 1, "Z"}});
  const std::string file(64, '.');
  std::string all = file;
  p.apply(0, all.data(), all.size());
  EXPECT_EQ(all, std::string("..") + std::string(3, '\0') + "....." + "abZd" + std::string(16, '.') +
                     std::string(20, '\0') + std::string(14, '.'));
  // Any piece reads as the same piece of the whole.
  for (std::size_t from = 0; from < file.size(); from += 3) {
    for (std::size_t n : {1, 2, 7, 40}) {
      std::string piece = file.substr(from, n);
      p.apply(static_cast<int64_t>(from), piece.data(), piece.size());
      EXPECT_EQ(piece, all.substr(from, n)) << from << "+" << n;
    }
  }
}

TEST(StructureTest, RiffFileOfTooManyChunksOrInfoFieldsIsRefused) {
  std::string wav = "RIFF" + le32(0) + "WAVE";
  for (int64_t k = 0; k <= kMaxRiffChunks; ++k) wav += "junk" + le32(0);
  EXPECT_TRUE(walk(wav, Layout::kWav).refused);
  EXPECT_EQ(riffId3Offset(over(wav), static_cast<int64_t>(wav.size())), -1);

  std::string fields = "INFO";
  for (int64_t k = 0; k <= kMaxRiffChunks; ++k) fields += "IART" + le32(0);
  const std::string info = "RIFF" + le32(0) + "WAVE" + "LIST" + le32(static_cast<uint32_t>(fields.size())) + fields;
  EXPECT_TRUE(walk(info, Layout::kWav).refused);
  EXPECT_FALSE(walk(info.substr(0, info.size() - 8), Layout::kWav).refused);
}

TEST(StructureTest, ApeItemCountsAreLowered) {
  const std::string footer = "APETAGEX" + le32(2000) + le32(32 + 11) + le32(1000000000u) + le32(0) + std::string(8, '\0');
  const std::string items = le32(1) + le32(0) + "ab" + '\0' + "x";
  const std::string id3v1 = "TAG" + std::string(125, '\0');
  for (const std::string& end : {std::string(), id3v1}) {
    SCOPED_TRACE(end.empty() ? "at the end" : "before ID3v1");
    const std::string file = std::string(1000, '\0') + items + footer + end;
    const Structure s = walk(file, Layout::kMpeg);
    ASSERT_EQ(s.patches.size(), 1u);
    EXPECT_EQ(patched(file, s).substr(file.size() - end.size() - 16, 4), le32(kMaxApeItems));
  }
}

// ---- the reader, with the fixtures of media_test ---------------------------------------------------

std::string fixture(const std::string& name) {
  const char* dir = std::getenv("LYRAVALE_MEDIA_FIXTURES");
  return dir != nullptr ? readFile(std::string(dir) + "/" + name) : std::string();
}

Layout layoutOfName(const std::string& name) {
  const std::string ext = name.substr(name.rfind('.') + 1);
  static const std::pair<const char*, Layout> kLayouts[] = {
      {"mp3", Layout::kMpeg},      {"aac", Layout::kAdts},    {"m4a", Layout::kMp4},      {"flac", Layout::kFlac},
      {"ogg", Layout::kOggVorbis}, {"opus", Layout::kOggOpus}, {"oga", Layout::kOggFlac}, {"spx", Layout::kOggSpeex},
      {"wav", Layout::kWav}};
  for (const auto& [e, layout] : kLayouts) {
    if (ext == e) return layout;
  }
  return Layout::kOther;
}

class StructureReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fixture("mp3_v1.mp3").empty()) GTEST_SKIP() << "LYRAVALE_MEDIA_FIXTURES is not set";
  }
};

TEST_F(StructureReaderTest, OrdinaryFilesPassUnchanged) {
  for (const char* name : {"mp3_v1.mp3", "mp3_v22.mp3", "mp3_v23.mp3", "mp3_v24.mp3", "compressed.mp3", "aac_id3.aac",
                           "m4a_aac.m4a", "m4a_alac.m4a", "flac.flac", "flac_id3.flac", "vorbis.ogg", "opus.opus",
                           "oggflac.oga", "speex.spx", "wav_id3.wav", "wav_info.wav"}) {
    SCOPED_TRACE(name);
    const std::string bytes = fixture(name);
    ASSERT_FALSE(bytes.empty());
    const Structure s = walk(bytes, layoutOfName(name));
    EXPECT_FALSE(s.refused);
    // A compressed frame is the only change an ordinary file may see.
    for (const Patch& p : s.patches) EXPECT_EQ(p.bytes.substr(0, 4), "XCMP");
  }
}

// A WAV of one second of silence with an ID3 chunk: TagLib reads that chunk with
// its own frame factory.
std::string wavWith(const std::string& id3) {
  const std::string fmt = std::string("\x01\0\x01\0", 4) + le32(8000) + le32(16000) + std::string("\x02\0\x10\0", 4);
  std::string body = "WAVEfmt " + le32(16) + fmt + "data" + le32(16000) + std::string(16000, '\0');
  body += "id3 " + le32(static_cast<uint32_t>(id3.size())) + id3;
  if (id3.size() % 2 != 0) body += '\0';
  return "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;
}

TEST_F(StructureReaderTest, HostileStructuresCostNothingAndTheAudioIsRead) {
  const std::string mp3Audio = fixture("mp3_v1.mp3");  // 2 s, an ID3v1 tag at the end
  const std::string kept = text24("TIT2", "Kept");
  std::string flac = fixture("flac.flac");
  {
    // 4 million empty SEEKTABLE blocks after STREAMINFO.
    std::string blocks;
    blocks.reserve(16u << 20);
    for (int k = 0; k < 4000000; ++k) blocks += std::string("\x03\0\0\0", 4);
    flac[4] = static_cast<char>(flac[4] & 0x7F);
    flac.insert(4 + 4 + 34, blocks);
  }
  const struct {
    const char* what;
    std::string file;
    const char* name;
    int64_t durationMs;
    const char* title;
  } cases[] = {
      {"mp3, a compressed frame in a chapter", tag24(kept + chap(compressedTitle())) + mp3Audio, "a.mp3", 2000, "Kept"},
      {"mp3, chapters 200,000 deep", tag24(kept + nestedChapters(200000, text24("TIT3", "x"))) + mp3Audio, "a.mp3",
       2000, "Kept"},
      {"wav, a compressed frame in a chapter", wavWith(tag24(kept + chap(compressedTitle()))), "a.wav", 1000, "Kept"},
      {"wav, chapters 200,000 deep", wavWith(tag24(kept + nestedChapters(200000, text24("TIT3", "x")))), "a.wav", 1000,
       "Kept"},
      {"m4a, 400,000 nested containers after it", fixture("m4a_aac.m4a") + nestedAtoms(400000, "udta"), "a.m4a", 5000,
       nullptr},
      {"flac, 4 million empty blocks", flac, "a.flac", 3000, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<MediaInfo> m = readMediaBytes(c.file, c.name);
    ASSERT_TRUE(m.has_value());
    EXPECT_NEAR(static_cast<double>(m->durationMs), static_cast<double>(c.durationMs), 100);
    if (c.title != nullptr) {
      EXPECT_EQ(m->title, c.title);
    }
  }
  // A tag that only a chapter made unreadable keeps the rest of its frames.
  const std::optional<MediaInfo> m =
      readMediaBytes(tag24(kept + nestedChapters(100, compressedTitle()) + text24("TALB", "Album")) + mp3Audio, "a.mp3");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->album, "Album");
}

}  // namespace
}  // namespace lyravale::media
