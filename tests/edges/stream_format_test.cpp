// The format read from an H.264 sequence parameter set and an MPEG-2 sequence
// extension: which streams are refused, and the name the refusal gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "source/stream_format.h"

namespace {

// Writes fixed-width and Exp-Golomb values, then the NAL payload with emulation
// prevention bytes, as an encoder does.
class BitWriter {
 public:
  void Bits(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bits_.push_back((value >> i) & 1);
  }
  void Golomb(uint32_t value) {
    const uint32_t coded = value + 1;
    int width = 0;
    while ((coded >> width) > 1) ++width;
    Bits(0, width);
    Bits(coded, width + 1);
  }
  std::vector<uint8_t> Nal(uint8_t header) const {
    std::vector<uint8_t> raw;
    for (size_t i = 0; i < bits_.size(); i += 8) {
      uint8_t byte = 0;
      for (size_t k = 0; k < 8; ++k) byte = uint8_t(byte << 1) | (i + k < bits_.size() ? bits_[i + k] : (k == 0));
      raw.push_back(byte);
    }
    std::vector<uint8_t> nal{header};
    int zeros = 0;
    for (uint8_t byte : raw) {
      if (zeros >= 2 && byte <= 3) {
        nal.push_back(3);
        zeros = 0;
      }
      nal.push_back(byte);
      zeros = byte == 0 ? zeros + 1 : 0;
    }
    return nal;
  }

 private:
  std::vector<uint8_t> bits_;
};

// The SPS start: profile, constraint flags, level, id; for the profiles that carry
// them, chroma_format_idc and the bit depths (luma, chroma), then a few more fields.
std::vector<uint8_t> Sps(uint32_t profile, uint32_t constraints, uint32_t id, int chroma, uint32_t luma,
                         uint32_t chromaDepth) {
  BitWriter bits;
  bits.Bits(profile, 8);
  bits.Bits(constraints, 8);
  bits.Bits(0, 8);  // level 0: the id's leading zeros follow two zero bytes
  bits.Golomb(id);
  if (chroma >= 0) {
    bits.Golomb(uint32_t(chroma));
    if (chroma == 3) bits.Bits(0, 1);
    bits.Golomb(luma - 8);
    bits.Golomb(chromaDepth - 8);
  }
  bits.Golomb(0);  // log2_max_frame_num_minus4, and on
  bits.Golomb(0);
  return bits.Nal(0x67);
}

TEST(StreamFormat, H264SequenceParameterSets) {
  const std::string only420 = "; only 8-bit 4:2:0 is decoded.";
  const struct {
    const char* name;
    std::vector<uint8_t> sps;
    std::string refusal;
  } cases[] = {
      {"Main", Sps(77, 0, 0, -1, 8, 8), ""},
      {"High 4:2:0", Sps(100, 0, 0, 1, 8, 8), ""},
      {"High monochrome", Sps(100, 0, 0, 0, 8, 8), ""},
      {"High 10 at 8 bits", Sps(110, 0, 0, 1, 8, 8), ""},
      {"High 10", Sps(110, 0, 0, 1, 10, 10), "the video is H.264 High 10 (4:2:0, 10 bits)" + only420},
      {"High 10 Intra", Sps(110, 0x10, 0, 1, 10, 10), "the video is H.264 High 10 Intra (4:2:0, 10 bits)" + only420},
      {"High 4:2:2", Sps(122, 0, 0, 2, 8, 8), "the video is H.264 High 4:2:2 (4:2:2, 8 bits)" + only420},
      {"High 4:4:4 Intra, 12-bit chroma", Sps(244, 0x10, 0, 3, 8, 12),
       "the video is H.264 High 4:4:4 Intra (4:4:4, 12 bits)" + only420},
      {"High 4:4:4 Predictive", Sps(244, 0, 0, 3, 8, 8),
       "the video is H.264 High 4:4:4 Predictive (4:4:4, 8 bits)" + only420},
      // id 63 begins with six zero bits: 00 00 03 stands in the unit.
      {"emulation prevention", Sps(122, 0, 63, 2, 10, 10), "the video is H.264 High 4:2:2 (4:2:2, 10 bits)" + only420},
      {"unknown profile", Sps(250, 0, 0, -1, 8, 8), ""},
      {"cut short", std::vector<uint8_t>{0x67, 122, 0}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(H264FormatRefusal(c.sps.data(), c.sps.size()), c.refusal);
  }
  const std::vector<uint8_t> escaped = Sps(122, 0, 63, 2, 10, 10);
  EXPECT_EQ(escaped[4], 3) << "the case does not carry an emulation prevention byte";
}

TEST(StreamFormat, Mpeg2SequenceExtensions) {
  const struct {
    const char* name;
    uint8_t profileAndLevel;
    uint8_t chroma;
    std::string refusal;
  } cases[] = {
      {"Main 4:2:0", 0x48, 1, ""},
      {"4:2:2 profile", 0x85, 2, "the video is MPEG-2 4:2:2 (4:2:2, 8 bits); only 8-bit 4:2:0 is decoded."},
      {"High 4:2:2", 0x14, 2, "the video is MPEG-2 High (4:2:2, 8 bits); only 8-bit 4:2:0 is decoded."},
      {"High 4:4:4", 0x14, 3, "the video is MPEG-2 High (4:4:4, 8 bits); only 8-bit 4:2:0 is decoded."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // extension id 1, profile and level, progressive_sequence 1, chroma_format.
    const uint8_t extension[] = {uint8_t(0x10 | (c.profileAndLevel >> 4)),
                                 uint8_t((c.profileAndLevel << 4) | 0x08 | (c.chroma << 1)), 0, 0};
    EXPECT_EQ(Mpeg2FormatRefusal(extension, sizeof extension), c.refusal);
  }
  const uint8_t pictureCoding[] = {0x8F, 0xFF, 0xF3, 0x80};  // another extension
  EXPECT_EQ(Mpeg2FormatRefusal(pictureCoding, sizeof pictureCoding), "");
}

}  // namespace
