// The replay log of a threaded decoder: which packets it keeps for the one-thread decoder, the
// headers that go ahead of them, and which pictures the one-thread decoder's output drops as
// given out already.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "replay_log.h"

namespace {

using tessivar::mfxsw::ReplayLog;

constexpr size_t kPadding = 8;

// A packet: optionally a sequence header (with `variant` in its first byte after the code)
// and an extension, then a picture start code and a byte.
std::vector<uint8_t> PacketBytes(int sequenceVariant) {
  const std::vector<uint8_t> picture = {0, 0, 1, 0x00, 0x00, 0x0F, 0xFF};
  if (sequenceVariant == 0) return picture;
  std::vector<uint8_t> bytes = {0, 0, 1, 0xB3, static_cast<uint8_t>(sequenceVariant), 0x10, 0x20, 0x30,
                                0, 0, 1, 0xB5, 0x14, 0x8A,  // its extension
                                0, 0, 1, 0xB8, 0x00, 0x08};  // a GOP header: not the sequence's
  for (uint8_t b : picture) bytes.push_back(b);
  return bytes;
}

TEST(ReplayLog, KeepsFromTheLatestStartWithEnoughBehindItAndTheSequenceInForce) {
  // Packets, by letters: I/P/B the picture type, a digit after it a sequence header variant.
  const struct {
    const char* packets;
    size_t keepAtLeast;
    std::vector<int64_t> kept;  // the pts of the packets kept at the end (the n-th packet: pts n)
    int sequence;               // the variant in force at the first kept packet; 0: none
  } cases[] = {
      {"I1 B B P B B", 2, {0, 1, 2, 3, 4, 5}, 1},
      {"I1 B P I B P", 3, {0, 1, 2, 3, 4, 5}, 1},
      {"I1 B P I B P", 2, {3, 4, 5}, 1},
      {"I1 B P I B P I", 3, {3, 4, 5, 6}, 1},
      {"I1 P I2 P I P", 3, {2, 3, 4, 5}, 2},
      {"I1 P I P I2 P I P", 3, {4, 5, 6, 7}, 2},
      {"I1 P I P I2 P I P", 0, {6, 7}, 2},
      {"I1 P I P I2 P I P", 8, {0, 1, 2, 3, 4, 5, 6, 7}, 1},
      // Nothing before the first start: a decoder could not begin there.
      {"P B P B", 1, {}, 0},
      {"P1 B I P I B", 2, {2, 3, 4, 5}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packets);
    ReplayLog log;
    log.Configure(ReplayLog::Syntax::kMpeg2, c.keepAtLeast);
    std::string text = c.packets;
    int64_t pts = 0;
    for (size_t at = 0; at < text.size(); at = text.find_first_not_of(' ', text.find(' ', at))) {
      const char type = text[at];
      const int variant = at + 1 < text.size() && isdigit(static_cast<unsigned char>(text[at + 1])) ? text[at + 1] - '0' : 0;
      const std::vector<uint8_t> bytes = PacketBytes(variant);
      log.Add(bytes.data(), bytes.size(), pts++, type == 'I', true, kPadding);
      if (text.find(' ', at) == std::string::npos) break;
    }
    std::vector<int64_t> kept;
    for (const ReplayLog::Packet& p : log.Packets()) {
      kept.push_back(p.pts);
      EXPECT_EQ(p.bytes.size(), p.size + kPadding);
    }
    EXPECT_EQ(kept, c.kept);
    const std::vector<uint8_t>* sequence = log.FirstHeaders();
    if (c.sequence == 0) {
      EXPECT_EQ(sequence, nullptr);
    } else {
      ASSERT_NE(sequence, nullptr);
      // The header and its extension, not the GOP header, then the padding.
      ASSERT_EQ(sequence->size(), 14 + kPadding);
      EXPECT_EQ((*sequence)[4], c.sequence);
      EXPECT_EQ((*sequence)[11], 0xB5);
    }
  }
}

// H.264: the parameter sets in force at the first packet kept, each id's last, every
// sequence set ahead of the picture sets; known still after a seek, not after the decoder is
// opened anew.
TEST(ReplayLog, AvcParameterSetsInForceByIdSequenceSetsFirst) {
  // An access unit: its parameter sets (type, id, a marker byte), then an I slice.
  const auto unit = [](std::vector<std::array<uint8_t, 3>> sets) {
    std::vector<uint8_t> bytes;
    for (const auto& [type, id, marker] : sets) {
      // ue(v) of 0..2: 1, 010, 011; a sequence set's id follows profile, flags and level.
      const uint8_t ue = id == 0 ? 0x80 : id == 1 ? 0x40 : 0x60;
      if (type == 7) bytes.insert(bytes.end(), {0, 0, 0, 1, 0x67, 100, 0, 40, ue, marker});
      else bytes.insert(bytes.end(), {0, 0, 0, 1, 0x68, ue, marker});
    }
    bytes.insert(bytes.end(), {0, 0, 1, 0x65, 0x88, 0x84, 0x00});
    return bytes;
  };
  ReplayLog log;
  log.Configure(ReplayLog::Syntax::kAvc, 0);
  const std::vector<std::vector<std::array<uint8_t, 3>>> units = {
      {{7, 0, 0xA1}, {8, 0, 0xB1}},
      {{8, 1, 0xB2}},
      {{7, 1, 0xA2}, {7, 0, 0xA3}, {8, 0, 0xB3}},
  };
  int64_t pts = 0;
  for (const auto& sets : units) {
    const std::vector<uint8_t> bytes = unit(sets);
    log.Add(bytes.data(), bytes.size(), pts++, true, true, kPadding);
  }
  const auto markers = [](const std::vector<uint8_t>* headers) {
    std::vector<uint8_t> found;
    for (size_t i = 0; headers && i + 4 < headers->size(); ++i)
      if ((*headers)[i] == 0 && (*headers)[i + 1] == 0 && (*headers)[i + 2] == 1)
        found.push_back((*headers)[i + 3] == 0x67 ? (*headers)[i + 8] : (*headers)[i + 5]);
    return found;
  };
  EXPECT_EQ(markers(log.FirstHeaders()), (std::vector<uint8_t>{0xA3, 0xA2, 0xB3, 0xB2}));
  log.Clear();
  const std::vector<uint8_t> bare = unit({});
  log.Add(bare.data(), bare.size(), pts++, true, true, kPadding);
  EXPECT_EQ(markers(log.FirstHeaders()), (std::vector<uint8_t>{0xA3, 0xA2, 0xB3, 0xB2}));
  log.Forget();
  log.Add(bare.data(), bare.size(), pts++, true, true, kPadding);
  EXPECT_EQ(log.FirstHeaders(), nullptr);
}

TEST(ReplayLog, DropsWhatCameOutOnceForEachTimeAndForgetsItWithItsPackets) {
  ReplayLog log;
  log.Configure(ReplayLog::Syntax::kMpeg2, 2);
  const std::vector<uint8_t> bytes = PacketBytes(1);
  for (int64_t pts = 0; pts < 4; ++pts) log.Add(bytes.data(), bytes.size(), pts, pts % 2 == 0, true, kPadding);
  log.GaveOut(1);
  log.GaveOut(2);
  log.GaveOut(2);  // two pictures out of one packet
  log.GaveOut(INT64_MIN);  // one under no time stamp
  EXPECT_TRUE(log.TakeGivenOut(2));
  EXPECT_TRUE(log.TakeGivenOut(2));
  EXPECT_FALSE(log.TakeGivenOut(2));
  EXPECT_FALSE(log.TakeGivenOut(3));
  // The next I picture leaves the log from pts 2 on: what came out of packet 1 is forgotten.
  log.Add(bytes.data(), bytes.size(), 4, true, true, kPadding);
  EXPECT_FALSE(log.TakeGivenOut(1));
  EXPECT_FALSE(log.TakeGivenOut(INT64_MIN));
  EXPECT_FALSE(log.Full());
  for (int64_t pts = 5; pts < 5 + static_cast<int64_t>(ReplayLog::kMaxPackets); ++pts)
    log.Add(bytes.data(), bytes.size(), pts, false, true, kPadding);
  EXPECT_TRUE(log.Full()) << "a GOP past the bound";
  log.Clear();
  EXPECT_TRUE(log.Empty());
}

}  // namespace
