// Pictures decoded per request, counted at the engine: a frame served or passed on the way
// lately is served again without decoding, a request a little past the decoder decodes
// exactly the frames in between, and a seek decodes from the start this source chooses (its
// GOP, or the GOP before it) and no earlier. Pixels alone cannot tell a narrower window or an
// extra GOP of decoding.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "source/served_frames.h"
#include "source/source_state.h"
#include "tests/accuracy/serving_harness.h"
#include "tests/accuracy/mpeg2_vc1_support.h"

namespace {

long CountedOutputs() {
  void* engine = dlopen((std::string(TESSIVAR_LIB_DIR) + "/" TESSIVAR_ENGINE_FILE).c_str(), RTLD_NOW | RTLD_NOLOAD);
  auto counter = engine ? reinterpret_cast<long (*)()>(dlsym(engine, "TessivarCountedOutputs")) : nullptr;
  return counter ? counter() : -1;
}

// The count once the worker has settled: after a frame is served it prepares the next one
// and then waits for the next request.
long SettledOutputs() {
  long count = CountedOutputs();
  for (int quiet = 0, waits = 0; quiet < 4 && waits < 100; ++waits) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const long now = CountedOutputs();
    quiet = now == count ? quiet + 1 : 0;
    count = now;
  }
  return count;
}

// The first display frame of each GOP (sequence record for MPEG-2) and whether a seek into
// it starts one GOP earlier.
struct Gops {
  std::vector<int> firsts;
  std::vector<bool> stepBack;
  int frames = 0;
};

Gops GopsOf(const std::string& index, bool mpeg2) {
  Gops gops;
  if (mpeg2) {
    const CodecIndex codec = ReadCodecIndex(index, 0);
    gops.firsts = codec.recordFirsts;
    gops.stepBack.assign(gops.firsts.size(), true);
    gops.frames = static_cast<int>(codec.entries.size());
    return gops;
  }
  const std::vector<DisplayEntry> entries = DisplayEntries(index, 0);
  gops.firsts = GopFirstFrames(index);
  for (int first : gops.firsts) {
    const int32_t type = entries[first].sliceType;
    gops.stepBack.push_back(type == 1 || type == 6);  // the GOP opens with a B picture
  }
  gops.frames = static_cast<int>(entries.size());
  return gops;
}

// The frames a clip keeps, as the clip keeps them: a ring of `capacity` slots, each a frame
// served (kept as the host's frame) or a frame passed on the way (kept as a copy, which is
// kept again as served when it is asked).
struct KeptModel {
  struct Slot {
    int n = -1;
    bool served = false;
  };
  std::vector<Slot> ring;
  size_t next = 0;
  explicit KeptModel(size_t capacity) : ring(capacity) {}
  void Keep(int n, bool served) {
    for (Slot& kept : ring)
      if (kept.n == n) kept.n = -1;
    ring[next] = {n, served};
    next = (next + 1) % ring.size();
  }
  const Slot* Find(int n) const {
    for (const Slot& kept : ring)
      if (kept.n == n) return &kept;
    return nullptr;
  }
};

// Random seeks with steps onward between them; and the order a host that prefetches on eight
// threads asks in: the first frame, then every frame once, shuffled within windows of sixteen.
std::vector<int> RequestOrder(bool prefetch, int frames, std::mt19937& rng) {
  std::vector<int> order;
  if (prefetch) {
    order.push_back(0);  // a host opens the clip at its first frame
    for (int first = 0; first + 16 <= frames - 12; first += 16) {
      std::vector<int> window;
      for (int n = first; n < first + 16; ++n) window.push_back(n);
      std::shuffle(window.begin(), window.end(), rng);
      order.insert(order.end(), window.begin(), window.end());
    }
    return order;
  }
  int last = -1;
  for (int request = 0; request < 24; ++request) {
    int n = last >= 0 && request % 2 ? last + 1 + static_cast<int>(rng() % 9)  // onward: +1..+9
                                     : static_cast<int>(rng() % (frames - 12));
    if (n >= frames - 12) n = static_cast<int>(rng() % (frames / 2));
    order.push_back(n);
    last = n;
  }
  return order;
}

TEST(ServingCount, KeptFramesAreNotDecodedOnwardDecodesTheFramesBetweenSeekDecodesFromItsStart) {
  for (const char* stream : {"avc_open_gop.264", "avc_prog_closed.264", "m2v_prog_open.m2v"}) {
    for (bool prefetch : {false, true}) {
      if (!CorpusHas(stream)) GTEST_SKIP() << "corpus file missing: " << stream;
      const std::string index = IndexFor({CorpusPath(stream)}, std::string("count_") + stream);
      const Gops gops = GopsOf(index, stream[0] == 'm');
      ASSERT_GE(gops.firsts.size(), 4u) << stream;
      auto gopFirst = [&](int n) {
        size_t g = 0;
        while (g + 1 < gops.firsts.size() && gops.firsts[g + 1] <= n) ++g;
        return gops.firsts[g];
      };
      auto seekStart = [&](int n) {
        size_t g = 0;
        while (g + 1 < gops.firsts.size() && gops.firsts[g + 1] <= n) ++g;
        if (g > 0 && gops.stepBack[g]) --g;
        return gops.firsts[g];
      };
      PClip clip = OpenClip(index);
      const VideoInfo& vi = clip->GetVideoInfo();
      const ServedFrames sizes(vi.width, vi.height);
      KeptModel kept(sizes.Capacity());
      const int ahead = static_cast<int>(std::max<size_t>(10, sizes.Capacity()));
      std::mt19937 rng(5);
      int decoder = -1;  // the frame the decoder served last
      int first = -1;    // the first request
      long settled = 0, total = 0;
      for (int n : RequestOrder(prefetch, gops.frames, rng)) {
        const long before = settled;
        clip->GetFrame(n, &PluginHost());
        settled = SettledOutputs();
        const long decoded = settled - before;
        const std::string where = std::string(stream) + (prefetch ? " in a prefetch order" : "") + ": frame " +
                                  std::to_string(n) + " after " + std::to_string(decoder);
        if (decoder >= 0) {
          // Every run has prepared the frame after the one it served (one output more).
          ASSERT_GT(before, 0) << "the counting engine is not in use";
          total += decoded;
          if (const KeptModel::Slot* slot = kept.Find(n)) {
            EXPECT_EQ(decoded, 0) << where << " (kept)";
            if (!slot->served) kept.Keep(n, true);
            continue;
          }
          if (n > decoder && n < decoder + ahead && n != 0)
            EXPECT_EQ(decoded, n - decoder) << where << " (onward)";
          else
            EXPECT_EQ(decoded, n - seekStart(n) + 2) << where << " (seek from frame " << seekStart(n) << ")";
        }
        if (decoder >= 0 && n > decoder && n < decoder + ahead && n != 0) {
          for (int k = decoder + 1; k < n; ++k) kept.Keep(k, false);
        } else {
          // A seek keeps what it passes in the target's own GOP.
          for (int k = std::max(seekStart(n), gopFirst(n)); k < n; ++k) kept.Keep(k, false);
        }
        if (first < 0) first = n;
        kept.Keep(n, true);
        decoder = n;
      }
      // In a prefetch order each picture is decoded once (the first request's seek aside).
      if (prefetch) {
        EXPECT_EQ(total, decoder - first) << stream;
      }
    }
  }
}

}  // namespace
