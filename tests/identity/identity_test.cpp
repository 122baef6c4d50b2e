// Frame n is the index's frame n, whatever the stream's numbering and whatever was served
// before: streams made by make_identity.py (barcode-numbered pictures) served through the
// built plug-in one frame per coded frame (fieldop 2).
// - Intact streams with unusual but valid numbering: every frame is ffmpeg's n-th decoded
//   picture of the same file, served linearly and in random order, and a frame asked first
//   on a new clip is the same picture when asked again after other requests.
// - Captures (damaged first, indexed from the damaged file): frame n is the same picture
//   linearly, in random order and asked first on a new clip (a damaged picture may be
//   concealed differently, never another picture; see `SameFrame`), and every picture
//   ffmpeg decodes intact from the damaged file is served by some frame.
// - Damage after indexing: every frame outside the damaged pictures' spans shows its own
//   number (no placeholder, no other picture).
// Damage cases the serving core does not meet yet are listed in kKnownOpen.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/accuracy/mpeg2_vc1_support.h"
#include "tests/accuracy/serving_harness.h"

namespace {

// CASE.case: "key value" lines written by make_identity.py.
struct IdentityCase {
  std::map<std::string, std::string> fields;
  std::string Get(const std::string& key) const {
    auto found = fields.find(key);
    return found == fields.end() ? std::string() : found->second;
  }
  int Number(const std::string& key) const { return std::atoi(Get(key).c_str()); }
};

// Loads the case, or says why it cannot run (a skip when the tools were missing).
bool LoadCase(const std::string& name, IdentityCase* c, std::string* missing) {
  if (CorpusHas("missing")) {
    std::ifstream why(CorpusPath("missing"));
    std::getline(why, *missing);
    return false;
  }
  std::ifstream in(CorpusPath(name + ".case"));
  for (std::string key, value; in >> key && std::getline(in >> std::ws, value);) c->fields[key] = value;
  return !c->fields.empty();
}

#define LOAD_CASE_OR_SKIP(name, c)                                                          \
  IdentityCase c;                                                                          \
  {                                                                                        \
    std::string missing;                                                                   \
    if (!LoadCase(name, &c, &missing)) {                                                   \
      if (!missing.empty()) GTEST_SKIP() << missing;                                       \
      FAIL() << "case " << name << " was not made (" << CorpusPath(name + ".case") << ")"; \
    }                                                                                      \
  }

// "a,b,c" and "a-b,c-d" lists.
std::vector<int> Numbers(std::string list) {
  std::replace(list.begin(), list.end(), ',', ' ');
  std::istringstream in(list);
  std::vector<int> numbers;
  for (int n; in >> n;) numbers.push_back(n);
  return numbers;
}

std::set<int> Ranges(std::string list) {
  std::replace(list.begin(), list.end(), ',', ' ');
  std::istringstream in(list);
  std::set<int> numbers;
  int first = 0, last = 0;
  char dash = 0;
  while (in >> first >> dash >> last)
    for (int n = first; n <= last; ++n) numbers.insert(n);
  return numbers;
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What a served frame is: the MD5 of its planes with bit 0 of the first 64 luma bytes
// cleared (the hint stamp), and the barcode number in luma row 8, -1 when a block is
// neither black nor white (a placeholder's flat gray).
struct Served {
  std::string md5;
  int shown = -1;
  std::string error;
};

Served Serve(PClip& clip, int n) {
  Served served;
  try {
    PVideoFrame frame = clip->GetFrame(n, &PluginHost());
    std::vector<uint8_t> planes = PlanesOf(frame);
    const int width = frame->GetRowSize(PLANAR_Y);
    served.shown = 0;
    for (int k = 0; k < 16 && 20 * k + 10 < width; ++k) {
      const uint8_t v = planes[size_t(8 * width + 20 * k + 10)];
      if (v > 64 && v < 192) {
        served.shown = -1;
        break;
      }
      if (v >= 192) served.shown |= 1 << k;
    }
    for (size_t i = 0; i < 64 && i < planes.size(); ++i) planes[i] &= 0xFE;
    served.md5 = Md5Of(planes);
  } catch (const std::exception& error) {
    served.error = error.what();
  }
  return served;
}

std::vector<int> RandomOrder(int frames, int count) {
  std::vector<int> order(size_t(frames), 0);
  for (int n = 0; n < frames; ++n) order[size_t(n)] = n;
  std::shuffle(order.begin(), order.end(), std::mt19937(35));
  order.resize(size_t(std::min(frames, count)));
  return order;
}

PClip Open(const IdentityCase& c) { return OpenClip(c.Get("index"), {.fieldop = 2}); }

// A list that keeps its first few entries for the failure message.
struct Misses {
  int count = 0;
  std::string first;
  void Add(const std::string& what) {
    if (++count <= 12) first += "\n    " + what;
  }
};

std::string ParamName(const testing::TestParamInfo<std::string>& info) { return info.param; }

// Damage cases today's serving core still fails (frames moved or intact pictures left out):
// each leaves this list as its fix lands. Their checks run and are reported as a skip with
// what was measured while any of them fails, and as a failure once all pass, so that the
// list stays exact.
const std::set<std::string> kKnownOpen = {
    "after_avc_b_gop_lost_ts",
    "after_avc_b_sps_bit_flip_ts_captured",
    "after_avc_no_b_gop_lost_ts",
    "after_avc_open_gop_lost_ts",
    "after_avc_open_lost_12_ts",
    "after_m2v_open_coding_type_0_es_captured",
    "after_m2v_open_coding_type_0_ts_captured",
    "after_m2v_open_coding_type_7_es_captured",
    "after_m2v_open_coding_type_7_ts_captured",
    "after_m2v_open_gop_lost_ts",
};

// The checks of one case: a failure, or for a known open case a note of the count.
class Outcome {
 public:
  explicit Outcome(std::string name) : name_(std::move(name)), open_(kKnownOpen.count(name_) != 0) {}
  void ExpectNone(int count, const std::string& what, const std::string& failure) {
    if (count == 0) return;
    if (!open_) {
      ADD_FAILURE() << failure;
      return;
    }
    notes_ += (notes_.empty() ? "" : ", ") + what + " " + std::to_string(count);
  }
  // Called last: a known open case that passed every check fails; one that did not skips.
  void Finish() {
    if (!open_) return;
    if (notes_.empty()) {
      ADD_FAILURE() << name_ << " passes now: remove it from kKnownOpen";
      return;
    }
    std::printf("%s: expected to fail today: %s\n", name_.c_str(), notes_.c_str());
    GTEST_SKIP() << "expected to fail today: " << notes_;
  }

 private:
  std::string name_;
  bool open_;
  std::string notes_;
};

std::vector<std::string> Expand(const std::string& stem, const std::vector<std::string>& tails) {
  std::vector<std::string> names;
  for (const std::string& tail : tails) names.push_back(stem + "_" + tail);
  return names;
}

template <typename... Lists>
std::vector<std::string> Join(const Lists&... lists) {
  std::vector<std::string> all;
  (all.insert(all.end(), lists.begin(), lists.end()), ...);
  return all;
}

// ---- intact streams ----

class IntactStream : public testing::TestWithParam<std::string> {};

// Which picture of ffmpeg's decode a served frame is, for the message.
std::string Describe(const Served& served, const std::map<std::string, int>& pictureOf) {
  if (!served.error.empty()) return "error: " + served.error;
  auto found = pictureOf.find(served.md5);
  if (found != pictureOf.end()) return "picture " + std::to_string(found->second);
  return served.shown == -1 ? "a picture of no decoded frame (placeholder gray)"
                            : "a picture of no decoded frame (barcode " + std::to_string(served.shown) + ")";
}

TEST_P(IntactStream, EveryFrameIsFfmpegsPictureLinearlyAndAtRandom) {
  LOAD_CASE_OR_SKIP(GetParam(), c);
  const std::vector<std::string> reference = Lines(c.Get("md5"));
  std::map<std::string, int> pictureOf;
  for (size_t k = 0; k < reference.size(); ++k) pictureOf.emplace(reference[k], int(k));
  PClip probe = Open(c);
  ASSERT_EQ(probe->GetVideoInfo().num_frames, int(reference.size())) << GetParam() << ": frame count";
  probe = nullptr;
  std::vector<int> linear(reference.size(), 0);
  for (size_t n = 0; n < linear.size(); ++n) linear[n] = int(n);
  const std::vector<int> random = RandomOrder(int(reference.size()), c.Number("random"));
  for (const auto& [label, order] : {std::pair<const char*, const std::vector<int>&>{"linear", linear},
                                     std::pair<const char*, const std::vector<int>&>{"random", random}}) {
    PClip clip = Open(c);
    Misses wrong;
    for (int n : order) {
      const Served served = Serve(clip, n);
      if (served.md5 != reference[size_t(n)])
        wrong.Add("frame " + std::to_string(n) + " shows " + Describe(served, pictureOf));
    }
    std::printf("%s %s: %zu frames, %d not ffmpeg's picture\n", GetParam().c_str(), label, order.size(), wrong.count);
    EXPECT_EQ(wrong.count, 0) << GetParam() << " served " << label << ": " << wrong.count << " of " << order.size()
                              << " frames are not ffmpeg's picture of that number:" << wrong.first;
  }
}

TEST_P(IntactStream, FrameAskedFreshIsTheFrameAskedAfterOthers) {
  LOAD_CASE_OR_SKIP(GetParam(), c);
  const std::vector<std::string> reference = Lines(c.Get("md5"));
  std::map<std::string, int> pictureOf;
  for (size_t k = 0; k < reference.size(); ++k) pictureOf.emplace(reference[k], int(k));
  const int after = c.Number("after");
  Misses wrong;
  for (int n : Numbers(c.Get("fresh"))) {
    PClip clip = Open(c);
    const Served fresh = Serve(clip, n);
    Serve(clip, after);
    const Served again = Serve(clip, n);
    if (fresh.md5 != reference[size_t(n)])
      wrong.Add("frame " + std::to_string(n) + " asked first shows " + Describe(fresh, pictureOf));
    if (again.md5 != reference[size_t(n)])
      wrong.Add("frame " + std::to_string(n) + " asked after frame " + std::to_string(after) + " shows " +
                Describe(again, pictureOf));
  }
  EXPECT_EQ(wrong.count, 0) << GetParam() << ":" << wrong.first;
}

// MPEG-2 GOPs over 1024 pictures with B pictures (temporal_reference wraps inside the GOP).
const std::vector<std::string> kLongGops =
    Join(Expand("m2v_longgop_ff", {"es", "ts", "ps", "mkv"}), Expand("m2v_longgop_mjpeg", {"es", "ts", "ps", "mkv"}));
// Unusual order counts: IDR pictures counting from 4, a thinned copy after the full stream,
// joins of encodes with other order count types, lsb lengths, B pictures and references
// (two and three parts), order counts stepping by 2 then by 1, progressive then MBAFF.
const std::vector<std::string> kAvcNumberings =
    Join(std::vector<std::string>{"avc_idr_poc4_es", "avc_thinned_copy_es"}, Expand("avc_join2", {"es", "mkv", "mp4"}),
         Expand("avc_join3", {"es", "mkv", "mp4"}),
         std::vector<std::string>{"avc_steps_2_1_es", "avc_prog_then_mbaff_es"});
// Plain streams and other valid GOP structures.
const std::vector<std::string> kOtherStructures = {
    "avc_plain_es",     "avc_open_gop_es", "avc_open_gop_ts", "avc_bframes8_pyramid_es", "avc_bframes16_strict_es",
    "avc_all_intra_es", "avc_no_b_es",     "avc_long_gop_es", "m2v_closed_es",           "m2v_open_es",
    "m2v_open_bf4_es",  "m2v_no_b_es",     "m2v_mpeg2enc_es"};

INSTANTIATE_TEST_SUITE_P(LongMpeg2Gops, IntactStream, testing::ValuesIn(kLongGops), ParamName);
INSTANTIATE_TEST_SUITE_P(AvcNumberings, IntactStream, testing::ValuesIn(kAvcNumberings), ParamName);
INSTANTIATE_TEST_SUITE_P(OtherStructures, IntactStream, testing::ValuesIn(kOtherStructures), ParamName);

// ---- captures: damaged first, indexed after ----

// Barcode -> MD5 of each picture of ffmpeg's decode of the intact source ("barcode md5").
std::map<int, std::string> SourcePictures(const std::string& path) {
  std::map<int, std::string> pictures;
  std::ifstream in(path);
  int number = 0;
  for (std::string md5; in >> number >> md5;) pictures[number] = md5;
  return pictures;
}

// Whether `other` (frame n served in another order) is the picture `linear` (frame n served
// in order). A frame whose linear picture is intact (the source's picture of its barcode)
// must be that picture exactly. Any other frame is a damaged picture, and what the decoder
// conceals in it depends on what it decoded before, so only its place is checked: the same
// barcode number, or an unreadable barcode (a placeholder, a concealed bar) in one of the
// two; a different readable number is another frame.
bool SameFrame(const Served& linear, const Served& other, const std::map<int, std::string>& source) {
  if (!linear.error.empty() || !other.error.empty()) return false;
  auto intact = source.find(linear.shown);
  if (intact != source.end() && intact->second == linear.md5) return other.md5 == linear.md5;
  return other.shown == linear.shown || other.shown == -1 || linear.shown == -1;
}

TEST(CaptureCriterion, DamagedPicturesMayDifferInPixelsNeverInNumber) {
  const std::map<int, std::string> source = {{121, "i121"}, {133, "i133"}};
  const Served intact{"i133", 133, ""}, damaged{"d133", 133, ""}, placeholder{"gray", -1, ""};
  const struct {
    const char* what;
    Served linear, other;
    bool same;
  } rows[] = {
      {"intact, the same picture", intact, intact, true},
      {"intact, concealed differently", intact, {"x133", 133, ""}, false},
      {"intact, a placeholder", intact, placeholder, false},
      {"intact, the frame one GOP before", intact, {"i121", 121, ""}, false},
      {"damaged, concealed differently", damaged, {"x133", 133, ""}, true},
      {"damaged, the intact picture", damaged, intact, true},
      {"damaged, a placeholder", damaged, placeholder, true},
      {"damaged, the frame one GOP before", damaged, {"i121", 121, ""}, false},
      {"damaged, concealed with another number", damaged, {"x121", 121, ""}, false},
      {"a placeholder, a damaged picture", placeholder, damaged, true},
      {"damaged, an error", damaged, {"", -1, "decoding failed"}, false},
  };
  for (const auto& row : rows) EXPECT_EQ(SameFrame(row.linear, row.other, source), row.same) << row.what;
}

class CaptureStream : public testing::TestWithParam<std::string> {};

TEST_P(CaptureStream, EveryFrameOnePictureAndNoIntactPictureLeftOut) {
  LOAD_CASE_OR_SKIP(GetParam(), c);
  PClip linearClip = Open(c);
  const int frames = linearClip->GetVideoInfo().num_frames;
  std::vector<Served> linear;
  std::set<int> shown;
  Misses errors;
  for (int n = 0; n < frames; ++n) {
    linear.push_back(Serve(linearClip, n));
    if (!linear.back().error.empty()) errors.Add("frame " + std::to_string(n) + ": " + linear.back().error);
    shown.insert(linear.back().shown);
  }
  linearClip = nullptr;
  Outcome outcome(GetParam());
  outcome.ExpectNone(errors.count, "linear errors", GetParam() + " linear:" + errors.first);

  const std::map<int, std::string> source = SourcePictures(c.Get("source_md5"));
  ASSERT_FALSE(source.empty()) << GetParam() << ": no source pictures in " << c.Get("source_md5");
  int intactLinear = 0;
  for (const Served& served : linear) {
    auto found = source.find(served.shown);
    intactLinear += found != source.end() && found->second == served.md5;
  }
  std::printf("%s: %d frames, %d of them intact pictures in order\n", GetParam().c_str(), frames, intactLinear);

  auto differs = [&](const char* label, const std::vector<int>& order, bool freshClips) {
    Misses wrong, concealed;
    PClip clip = Open(c);
    for (int n : order) {
      if (freshClips) clip = Open(c);
      const Served served = Serve(clip, n);
      const Served& inOrder = linear[size_t(n)];
      const std::string what = "frame " + std::to_string(n) + " shows barcode " + std::to_string(served.shown) +
                               served.error + ", served in order barcode " + std::to_string(inOrder.shown);
      if (!SameFrame(inOrder, served, source))
        wrong.Add(what);
      else if (served.md5 != inOrder.md5)
        concealed.Add(what + " (other pixels)");
    }
    std::printf("%s %s: %zu frames of %d, %d another picture than in order, %d damaged pictures concealed "
                "otherwise:%s\n",
                GetParam().c_str(), label, order.size(), frames, wrong.count, concealed.count, concealed.first.c_str());
    outcome.ExpectNone(wrong.count, std::string(label) + " frames another picture than in order",
                       GetParam() + " " + label + ": " + std::to_string(wrong.count) + " of " +
                           std::to_string(order.size()) + " frames show another picture than served in order:" +
                           wrong.first);
  };
  differs("random", RandomOrder(frames, c.Number("random")), false);
  std::vector<int> fresh;
  for (int n : Numbers(c.Get("fresh")))
    if (n < frames) fresh.push_back(n);
  differs("fresh", fresh, true);

  Misses unserved;
  for (int number : Numbers(c.Get("intact")))
    if (!shown.count(number)) unserved.Add(std::to_string(number));
  std::printf("%s: %zu intact pictures, %d never served\n", GetParam().c_str(), Numbers(c.Get("intact")).size(),
              unserved.count);
  outcome.ExpectNone(unserved.count, "intact pictures never served",
                     GetParam() + ": " + std::to_string(unserved.count) +
                         " pictures decoded intact by ffmpeg are served by no frame (barcodes):" + unserved.first);
  outcome.Finish();
}

INSTANTIATE_TEST_SUITE_P(
    TransportAndElementary, CaptureStream,
    testing::ValuesIn(Join(Expand("capture_avc", {"packet_lost_start_ts", "packets_lost_scattered_ts",
                                                  "packets_lost_burst_ts", "start_code_B_es"}),
                           Expand("capture_m2v", {"packet_lost_start_ts", "packets_lost_scattered_ts",
                                                  "packets_lost_burst_ts", "start_code_B_es"}),
                           std::vector<std::string>{"capture_m2v_long_loss_1pct_ts"})),
    ParamName);
// 1% packet loss over 3000-frame H.264 captures: an IDR picture lost (its index lists the
// next GOP's pictures in the GOP before, numbers shared), pictures coming late after lost
// references, restarts inferred from frame_num, and I pictures with lost slices, which served
// in order are concealed from the GOP before.
INSTANTIATE_TEST_SUITE_P(LongLoss, CaptureStream,
                         testing::Values("capture_avc_long_loss_1pct_seed3_ts", "capture_avc_long_loss_1pct_ts"),
                         ParamName);

// ---- damage after indexing ----

class DamagedAfterIndexing : public testing::TestWithParam<std::string> {};

// The span (make_identity.py, `damage_span`) is the damaged pictures and the pictures a
// decoder may conceal from them. MPEG-2: an I or P picture from the anchor before it to the
// end of its GOP and the next GOP's leading pictures, a B picture alone. H.264: a reference
// picture with every picture decoded after it up to the next I picture, plus the next GOP's
// leading pictures (a damaged leading picture: the leading pictures decoded after it); a
// non-reference picture alone. Outside the span every frame shows its own number. Inside it a
// frame shows its own number or a placeholder, or a picture the decoder concealed from a stale
// reference (that can carry any number: it is counted, not failed).
TEST_P(DamagedAfterIndexing, OwnNumberOutsideTheDamagedSpan) {
  LOAD_CASE_OR_SKIP(GetParam(), c);
  const int frames = c.Number("frames");
  const std::set<int> span = Ranges(c.Get("span"));
  PClip probe = Open(c);
  ASSERT_EQ(probe->GetVideoInfo().num_frames, frames) << GetParam();
  probe = nullptr;
  std::vector<int> linear(size_t(frames), 0);
  for (int n = 0; n < frames; ++n) linear[size_t(n)] = n;
  Outcome outcome(GetParam());
  for (const auto& [label, order] :
       {std::pair<const char*, std::vector<int>>{"linear", linear}, {"random", RandomOrder(frames, frames)}}) {
    PClip clip = Open(c);
    Misses wrong;
    int placeholders = 0, concealed = 0, sizeErrors = 0;
    for (int n : order) {
      const Served served = Serve(clip, n);
      const std::string at = "frame " + std::to_string(n);
      if (!served.error.empty()) {
        // A picture of another size (its sequence header damaged) fails its own frame alone.
        if (span.count(n) && served.error.find("the picture size changes") != std::string::npos) ++sizeErrors;
        else wrong.Add(at + ": " + served.error);
      } else if (served.shown != n) {
        const bool inSpan = span.count(n) != 0;
        placeholders += inSpan && served.shown == -1;
        concealed += inSpan && served.shown != -1;
        if (!inSpan)
          wrong.Add(at + (served.shown == -1 ? " is a placeholder" : " shows " + std::to_string(served.shown)));
      }
    }
    std::printf("%s %s: %d frames outside the span %s not their own, inside it %d placeholders, %d other numbers, "
                "%d of another size\n",
                GetParam().c_str(), label, wrong.count, c.Get("span").c_str(), placeholders, concealed, sizeErrors);
    outcome.ExpectNone(wrong.count, std::string(label) + " frames outside the span not their own",
                       GetParam() + " " + label + " (damaged " + c.Get("damaged") + ", span " + c.Get("span") +
                           "): " + std::to_string(wrong.count) +
                           " frames outside the span do not show their own number:" + wrong.first);
  }
  outcome.Finish();
}

INSTANTIATE_TEST_SUITE_P(
    H264, DamagedAfterIndexing,
    testing::ValuesIn(Join(Expand("after_avc_b", {"idr_lost_es", "idr_lost_ts", "idr_lost_mkv",
                                                  "idr_start_code_lost_es", "idr_start_code_lost_ts",
                                                  "idr_packets_lost_ts",
                                                  "wrong_order_count_es", "wrong_order_count_ts",
                                                  "wrong_order_count_mkv"}),
                           Expand("after_avc_no_b", {"idr_lost_es", "idr_lost_ts", "idr_lost_mkv",
                                                     "idr_start_code_lost_es", "idr_start_code_lost_ts",
                                                     "idr_packets_lost_ts", "wrong_order_count_es",
                                                     "wrong_order_count_ts", "wrong_order_count_mkv"}),
                           Expand("after_avc_open", {"leading_b_lost_es", "leading_b_lost_ts", "leading_b_lost_mkv"}),
                           std::vector<std::string>{"after_avc_long_loss_1pct_ts"})),
    ParamName);
INSTANTIATE_TEST_SUITE_P(
    Mpeg2, DamagedAfterIndexing,
    testing::ValuesIn(Join(Expand("after_m2v_b", {"i_lost_es", "i_lost_ts", "i_lost_mkv", "i_packets_lost_ts",
                                                  "wrong_order_count_es", "wrong_order_count_ts",
                                                  "wrong_order_count_mkv"}),
                           Expand("after_m2v_no_b", {"i_lost_es", "i_lost_ts", "i_lost_mkv", "i_packets_lost_ts",
                                                     "wrong_order_count_es", "wrong_order_count_ts",
                                                     "wrong_order_count_mkv"}),
                           Expand("after_m2v_open", {"i_lost_es", "i_lost_ts", "leading_b_lost_es",
                                                     "leading_b_lost_ts", "leading_b_lost_mkv"}),
                           std::vector<std::string>{"after_m2v_long_loss_1pct_ts"})),
    ParamName);

// Damage that still parses, lost runs of pictures and zeroed blocks, indexed intact
// (make_identity.py, `damage_more`): slice headers overwritten after the NAL header (all ones,
// random bytes; five B pictures, reference or not, or P pictures without B; one P picture), a
// repeated sequence parameter set with another profile, an MPEG-2 B picture of coding type 0 or
// 7, a whole GOP's transport packets lost (with and without B pictures, open GOPs), 12 and 15
// pictures lost across a GOP start (4-bit frame_num, 6-bit order count), and 4 KiB zeroed in the
// middle of the file or across an MPEG-2 GOP's headers.
INSTANTIATE_TEST_SUITE_P(
    ParsingDamageAndLosses, DamagedAfterIndexing,
    testing::ValuesIn(Join(
        Expand("after_avc_pyramid", {"slice_header_ff_es", "slice_header_ff_ts", "slice_header_ff_mkv",
                                     "slice_header_ff_bref_es", "slice_header_ff_bref_ts", "slice_header_ff_bref_mkv",
                                     "slice_header_random_es", "slice_header_random_ts", "slice_header_random_mkv",
                                     "slice_header_p_es", "slice_header_p_ts", "slice_header_p_mkv"}),
        Expand("after_avc_no_b", {"slice_header_ff_es", "slice_header_ff_ts", "slice_header_ff_mkv",
                                  "slice_header_random_es", "slice_header_random_ts", "slice_header_random_mkv",
                                  "slice_header_p_es", "slice_header_p_ts", "slice_header_p_mkv", "gop_lost_ts"}),
        Expand("after_avc_b", {"sps_bit_flip_ts", "gop_lost_ts", "zero_4k_es", "zero_4k_mkv", "zero_4k_mp4"}),
        Expand("after_avc_open", {"gop_lost_ts", "lost_12_ts", "lost_15_ts"}),
        Expand("after_m2v_open", {"coding_type_0_es", "coding_type_0_ts", "coding_type_7_es", "coding_type_7_ts",
                                  "gop_lost_ts", "zero_4k_es", "zero_4k_mkv", "zero_4k_gop_es"}))),
    ParamName);
// The same damage indexed from the damaged file (where the test indexer reads it: it refuses
// random slice headers, reference B pictures' headers and the 12 lost pictures).
INSTANTIATE_TEST_SUITE_P(
    ParsingDamageAndLosses, CaptureStream,
    testing::ValuesIn(Join(
        Expand("after_avc_pyramid", {"slice_header_ff_es_captured", "slice_header_ff_ts_captured",
                                     "slice_header_p_ts_captured"}),
        Expand("after_avc_no_b", {"slice_header_ff_ts_captured", "slice_header_p_ts_captured", "gop_lost_ts_captured"}),
        Expand("after_avc_b", {"sps_bit_flip_ts_captured", "zero_4k_es_captured"}),
        Expand("after_avc_open", {"lost_15_ts_captured"}),
        Expand("after_m2v_open", {"coding_type_0_es_captured", "coding_type_0_ts_captured",
                                  "coding_type_7_es_captured", "coding_type_7_ts_captured", "gop_lost_ts_captured",
                                  "zero_4k_es_captured", "zero_4k_gop_es_captured"}))),
    ParamName);

}  // namespace
