// Whole streams through the API as the application plays them, against ffmpeg's own decode.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mfx_player.h"
#include "start_codes.h"
#include "stream_tools.h"

namespace tessivar::mfxtest {
namespace {

// One stream of the set: vc1Sample picks the shared VC-1 sample directory over the corpus
// directory.
struct StreamCase {
  const char* name;
  uint32_t codecId;
  bool vc1Sample;
};

// Lets gtest print a case by its file name instead of its bytes.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

std::string PathOf(const StreamCase& c) { return c.vc1Sample ? Vc1SamplePath(c.name) : StreamPath(c.name); }

// The streams EveryFrameMatchesFfmpegForAnyFeedSize runs, one test instance each.
const StreamCase kStreams[] = {
    {"avc_prog_closed.264", MFX_CODEC_AVC, false},     {"avc_open_gop.264", MFX_CODEC_AVC, false},
    {"avc_mbaff_tff.264", MFX_CODEC_AVC, false},       {"avc_mbaff_bff.264", MFX_CODEC_AVC, false},
    {"avc_pulldown_32.264", MFX_CODEC_AVC, false},     {"avc_pulldown_double.264", MFX_CODEC_AVC, false},
    {"avc_pulldown_triple.264", MFX_CODEC_AVC, false}, {"m2v_prog_closed.m2v", MFX_CODEC_MPEG2, false},
    {"m2v_prog_open.m2v", MFX_CODEC_MPEG2, false},     {"m2v_int_tff.m2v", MFX_CODEC_MPEG2, false},
    {"m2v_int_bff.m2v", MFX_CODEC_MPEG2, false},       {"m2v_pulldown32.m2v", MFX_CODEC_MPEG2, false},
    {"m2v_progseq_rff.m2v", MFX_CODEC_MPEG2, false},   {"gst_vc1_ap_1frame.vc1", MFX_CODEC_VC1, true},
    {"vc1_ap_gops.vc1", MFX_CODEC_VC1, true},          {"vc1_ap_intra.vc1", MFX_CODEC_VC1, true},
    {"vc1_ap_pulldown.vc1", MFX_CODEC_VC1, true},      {"vc1_ap_interlace_rff.vc1", MFX_CODEC_VC1, true},
};

class DecodeStream : public testing::TestWithParam<StreamCase> {};

// The hashes alone, in output order, for comparing with ffmpeg's list.
std::vector<std::string> Md5sOf(const PlayResult& r) {
  std::vector<std::string> out;
  for (const OutputPicture& p : r.pictures) out.push_back(p.md5);
  return out;
}

TEST_P(DecodeStream, EveryFrameMatchesFfmpegForAnyFeedSize) {
  const StreamCase& c = GetParam();
  const std::string path = PathOf(c);
  // Only a VC-1 sample may be absent; a corpus stream that is missing fails at the empty-data
  // assertion instead.
  if (c.vc1Sample && !std::filesystem::exists(path)) GTEST_SKIP() << "VC-1 samples not found at " << path;
  const std::vector<uint8_t> data = ReadFile(path);
  ASSERT_FALSE(data.empty()) << path;
  // ffmpeg decodes the file with its defaults; its frames in output order are what every feed size
  // must reproduce.
  const std::vector<std::string> reference = FfmpegFrameMd5s(path);
  ASSERT_FALSE(reference.empty()) << "ffmpeg gave no frames for " << path;

  // Large refills, small refills that cut every unit, and the whole file at once.
  for (size_t chunk : {size_t{65536}, size_t{4096}, size_t{7}, data.size()}) {
    // The last chunk, data.size(), hands the whole file over in the first fill.
    if (chunk == 7 && data.size() > 200000) continue;  // keeps the run short
    // A fresh player for each feed size, so no decoder state carries from one size to the next.
    MfxPlayer player;
    ASSERT_EQ(player.OpenStatus(), MFX_ERR_NONE);
    ASSERT_EQ(player.Prime(c.codecId, data), MFX_ERR_NONE);
    PlayResult result = player.Play(data, 0, chunk);
    // MFX_ERR_MORE_DATA is what the drain ends on once the stream has played to its end.
    EXPECT_EQ(result.status, MFX_ERR_MORE_DATA) << "chunk " << chunk;
    EXPECT_EQ(Md5sOf(result), reference) << "chunk " << chunk;
    // No picture of an intact stream may be a placeholder.
    for (const OutputPicture& p : result.pictures) EXPECT_FALSE(p.corrupt);
  }
}

// Test names may hold only letters, digits and underscores: avc_prog_closed.264 becomes
// avc_prog_closed_264.
INSTANTIATE_TEST_SUITE_P(Corpus, DecodeStream, testing::ValuesIn(kStreams),
                         [](const testing::TestParamInfo<StreamCase>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// Damaged streams (bytes overwritten inside every seventh picture), decoded on one thread as the
// application asks, are concealed as one thread conceals them, the same in every run: H.264
// frame threads and MPEG-2 slice threads would conceal them differently each time. Every
// picture ffmpeg's one-thread decode gives comes out in turn; a picture of the engine's own
// between them can only be a placeholder marked corrupt.
TEST(DecodeDamaged, ConcealedAsOneThreadConcealsInEveryRun) {
  const struct {
    const char* name;
    uint32_t codecId;
    const char* ffmpegOptions;
  } cases[] = {
      {"m2v_prog_open.m2v", MFX_CODEC_MPEG2, "-threads 1 -idct simple"},
      {"m2v_prog_closed.m2v", MFX_CODEC_MPEG2, "-threads 1 -idct simple"},
      {"m2v_int_tff.m2v", MFX_CODEC_MPEG2, "-threads 1 -idct simple"},
      {"avc_prog_closed.264", MFX_CODEC_AVC, "-threads 1 -flags output_corrupt"},
      {"avc_open_gop.264", MFX_CODEC_AVC, "-threads 1 -flags output_corrupt"},
      {"avc_mbaff_tff.264", MFX_CODEC_AVC, "-threads 1 -flags output_corrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> intact = ReadFile(StreamPath(c.name));
    ASSERT_FALSE(intact.empty());
    // The damage is deterministic, so ffmpeg and every run below see the same bytes.
    const std::vector<uint8_t> data = OverwriteEverySeventhPicture(intact, c.codecId);
    // ffmpeg reads a file, so the damaged copy goes to gtest's temporary directory; the inner
    // block closes the stream so its bytes are written before ffmpeg opens it.
    const std::string path = testing::TempDir() + "damaged_" + c.name;
    {
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    // The reference is ffmpeg on one thread, with the per-case options listed above.
    const std::vector<std::string> reference = FfmpegFrameMd5s(path, c.ffmpegOptions);
    ASSERT_FALSE(reference.empty());
    // Three runs, each with a new player, show that the concealment does not vary.
    for (int run = 0; run < 3; ++run) {
      MfxPlayer player;
      // Set before Prime, since Prime passes the thread count to the decoder.
      player.SetDecoderThreads(1);
      ASSERT_EQ(player.Prime(c.codecId, data), MFX_ERR_NONE);
      const PlayResult result = player.Play(data, 0, 65536);
      // next is the index of the ffmpeg frame still awaited. Outputs are matched greedily: for
      // outputs A, X, B against ffmpeg's A, B, with X marked corrupt, next goes 1, 1, 2.
      size_t next = 0;
      for (size_t i = 0; i < result.pictures.size(); ++i) {
        if (next < reference.size() && result.pictures[i].md5 == reference[next]) {
          ++next;
        } else {
          ASSERT_TRUE(result.pictures[i].corrupt) << "run " << run << ": picture " << i << " is not ffmpeg's "
                                                  << next << " and not a placeholder";
        }
      }
      // All of ffmpeg's frames must have come out, in order.
      EXPECT_EQ(next, reference.size()) << "run " << run;
    }
  }
}

// The same damaged H.264 streams on the engine's own threads come out the same in every run:
// frame threads would conceal a damaged picture from whatever the other threads held, so the
// engine leaves its undecodable blocks flat gray there instead.
TEST(DecodeDamaged, OnThreadsTheSamePicturesInEveryRun) {
  for (const char* name : {"avc_prog_closed.264", "avc_open_gop.264", "avc_mbaff_tff.264"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> intact = ReadFile(StreamPath(name));
    ASSERT_FALSE(intact.empty());
    const std::vector<uint8_t> data = OverwriteEverySeventhPicture(intact, MFX_CODEC_AVC);
    std::vector<std::string> first;
    // The default thread count, the engine's choice; run 0 sets the list the other three runs must
    // equal.
    for (int run = 0; run < 4; ++run) {
      MfxPlayer player;
      ASSERT_EQ(player.Prime(MFX_CODEC_AVC, data), MFX_ERR_NONE);
      const std::vector<std::string> md5s = Md5sOf(player.Play(data, 0, 65536));
      if (run == 0) first = md5s;
      EXPECT_EQ(md5s, first) << "run " << run;
    }
    // The count is compared with ffmpeg on the intact stream: the damage must neither add nor lose
    // an output.
    EXPECT_EQ(first.size(), FfmpegFrameMd5s(StreamPath(name)).size());
  }
}

// Field and repeat structure reaches the surfaces; repeat flags never add outputs.
TEST(DecodeStreamPicStruct, FieldOrderAndRepeatFlags) {
  struct Expect {
    const char* name;
    uint32_t codecId;
    bool vc1Sample;
    uint16_t extended;
    std::vector<uint16_t> firstStructs;
  };
  // Short names for the surface flags the cases combine.
  const uint16_t P = MFX_PICSTRUCT_PROGRESSIVE, TFF = MFX_PICSTRUCT_FIELD_TFF, BFF = MFX_PICSTRUCT_FIELD_BFF,
                 REP = MFX_PICSTRUCT_FIELD_REPEATED, DBL = MFX_PICSTRUCT_FRAME_DOUBLING,
                 TRI = MFX_PICSTRUCT_FRAME_TRIPLING;
  // extended is Prime's extendedPicStruct: with 0 the pulldown streams give plain progressive
  // frames, with 1 the repeat, doubling and tripling flags show.
  const Expect cases[] = {
      {"avc_mbaff_tff.264", MFX_CODEC_AVC, false, 0, {TFF, TFF, TFF, TFF}},
      {"m2v_int_tff.m2v", MFX_CODEC_MPEG2, false, 0, {TFF, TFF, TFF, TFF}},
      {"avc_pulldown_32.264", MFX_CODEC_AVC, false, 0, {P, P, P, P}},
      {"avc_pulldown_32.264", MFX_CODEC_AVC, false, 1,
       {static_cast<uint16_t>(P | TFF | REP), static_cast<uint16_t>(P | BFF), static_cast<uint16_t>(P | BFF | REP),
        static_cast<uint16_t>(P | TFF)}},
      {"m2v_pulldown32.m2v", MFX_CODEC_MPEG2, false, 1,
       {static_cast<uint16_t>(P | TFF | REP), P, static_cast<uint16_t>(P | BFF | REP), P}},
      {"m2v_pulldown32.m2v", MFX_CODEC_MPEG2, false, 0, {P, P, P, P}},
      {"m2v_progseq_rff.m2v", MFX_CODEC_MPEG2, false, 1,
       {static_cast<uint16_t>(P | DBL), static_cast<uint16_t>(P | TRI), static_cast<uint16_t>(P | DBL),
        static_cast<uint16_t>(P | TRI)}},
      {"vc1_ap_pulldown.vc1", MFX_CODEC_VC1, true, 1,
       {P, static_cast<uint16_t>(P | DBL), static_cast<uint16_t>(P | TRI), static_cast<uint16_t>(P | TRI)}},
      {"vc1_ap_interlace_rff.vc1", MFX_CODEC_VC1, true, 1,
       {static_cast<uint16_t>(P | TFF | REP), P, static_cast<uint16_t>(P | BFF | REP), P}},
  };
  for (const Expect& e : cases) {
    const std::string path = e.vc1Sample ? Vc1SamplePath(e.name) : StreamPath(e.name);
    // Any stream not on disk is passed over without a failure, corpus streams too.
    if (!std::filesystem::exists(path)) continue;
    const std::vector<uint8_t> data = ReadFile(path);
    MfxPlayer player;
    ASSERT_EQ(player.Prime(e.codecId, data, 0, e.extended), MFX_ERR_NONE) << e.name;
    PlayResult result = player.Play(data, 0, 65536);
    // The output count must equal ffmpeg's, which is how repeat flags are shown to add no
    // pictures.
    ASSERT_EQ(result.pictures.size(), FfmpegFrameMd5s(path).size()) << e.name;
    std::vector<uint16_t> got;
    // Only the first pictures' structures are checked, as many as the case lists.
    for (size_t i = 0; i < e.firstStructs.size(); ++i) got.push_back(result.pictures[i].picStruct);
    EXPECT_EQ(got, e.firstStructs) << e.name << " extended " << e.extended;
  }
}

}  // namespace
}  // namespace tessivar::mfxtest
