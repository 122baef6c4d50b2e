// Damaged pictures served at random are the pictures a linear pass over the same damaged file
// serves at their positions: no frame after the damage is another frame's picture, and a
// damaged picture is concealed as in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "host/frame_output.h"
#include "tests/accuracy/serving_harness.h"

namespace {

// Offset of the `count`-th unit of NAL type `types` (a bit per type) after `from`.
size_t NthUnit(const std::vector<char>& data, size_t from, uint32_t types, int count) {
  for (size_t i = from; i + 4 < data.size(); ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    if ((types >> (data[i + 3] & 0x1F)) & 1 && --count == 0) return i;
  }
  return data.size();
}

// A picture the decoder refuses (its slice header names a PPS that is not there) keeps its
// place; an I picture with bytes overwritten inside is concealed, and served in order from
// the GOP before: a seek that meets it starts a GOP earlier and conceals it the same way.
TEST(ServingDamage, DamagedPictureIsServedAsInOrder) {
  const struct {
    const char* stream;
    int sps, slice;  // the `slice`-th slice after the `sps`-th SPS
    bool refused;    // else 64 bytes overwritten in its middle
  } cases[] = {
      {"avc_prog_closed.264", 2, 3, true},  {"avc_open_gop.264", 2, 3, true},
      {"avc_prog_closed.264", 3, 1, false}, {"avc_open_gop.264", 3, 1, false},
      {"avc_mbaff_tff.264", 2, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stream) + (c.refused ? " refused" : " overwritten"));
    if (!CorpusHas(c.stream)) GTEST_SKIP() << "corpus file missing: " << c.stream;
    const std::string name = std::string("damaged_") + (c.refused ? "r_" : "o_") + c.stream;
    const std::string copy = WorkFolder() + "/" + name;
    ASSERT_EQ(RunCommand("cp '" + CorpusPath(c.stream) + "' '" + copy + "'"), 0);
    const std::string index = IndexFor({copy}, name);
    std::vector<char> data;
    {
      std::ifstream in(copy, std::ios::binary);
      data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const size_t sps = NthUnit(data, 0, 1u << 7, c.sps);
    const size_t slice = NthUnit(data, sps, (1u << 1) | (1u << 5), c.slice);
    const size_t next = NthUnit(data, slice + 4, ~0u, 1);
    ASSERT_LT(next, data.size());
    if (c.refused) {
      // first_mb_in_slice 0, then a PPS that is not there.
      data[slice + 4] = static_cast<char>(0xC1);
      data[slice + 5] = 0x04;
    } else {
      uint32_t seed = 99;
      for (size_t i = slice + (next - slice) / 2, k = 0; k < 64 && i < next; ++i, ++k) {
        seed = seed * 1103515245u + 12345u;
        data[i] = static_cast<char>(seed >> 16);
      }
    }
    {
      std::ofstream out(copy, std::ios::binary | std::ios::trunc);
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }

    PClip linear = OpenClip(index, {.fieldop = 2});
    const int frames = linear->GetVideoInfo().num_frames;
    std::vector<std::string> md5s;
    for (int n = 0; n < frames; ++n) md5s.push_back(FrameMd5(linear->GetFrame(n, &PluginHost())));
    linear = nullptr;

    PClip clip = OpenClip(index, {.fieldop = 2});
    std::vector<int> order(static_cast<size_t>(frames));
    for (int n = 0; n < frames; ++n) order[static_cast<size_t>(n)] = n;
    std::shuffle(order.begin(), order.end(), std::mt19937(3));
    int differ = 0;
    for (int n : order) differ += FrameMd5(clip->GetFrame(n, &PluginHost())) != md5s[static_cast<size_t>(n)];
    EXPECT_EQ(differ, 0) << "of " << frames << " frames served at random";
  }
}

}  // namespace
