/*
 * Reads the stream's sequence header and returns a refusal text when the video is not 8-bit 4:2:0,
 * or an empty string to accept it. For AVC this is the first SPS, and for MPEG-2 the sequence
 * extension. StreamFormatRefusal seeks the stream and lets FindUnit pull units through the unit
 * extractor until one matches. For a Matroska AVC track, the SPS in the track configuration is
 * tried first. The SPS is read by NalBits, and Refusal builds the text. A header that is missing,
 * short or cut off gives an empty string, so it never refuses the clip.
 */
#include "source/stream_format.h"

#include <cstdio>
#include <memory>

#include "source/mkv_source.h"
#include "source/stream_readers.h"

namespace {

// Units read after a seek while looking for the parameter set.
constexpr int kUnitsSearched = 64;
constexpr uint32_t kConfigSetsSize = 1 << 16;
constexpr const char* kOnly420 = "only 8-bit 4:2:0 is decoded.";

// Exp-Golomb and fixed-width reads over a NAL payload, emulation prevention bytes
// skipped; past the end every bit is 0 and `overrun` is set.
class NalBits {
 public:
  // `data` starts just after the NAL header byte.
  NalBits(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint32_t Bits(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 1) | Bit();
    return value;
  }
  // Unsigned Exp-Golomb: count the leading zeros, then add (2^zeros - 1) to the next `zeros` bits.
  // For 00111 that is 2 zeros, giving 3 + 3 = 6. Over 31 zeros, or running past the end, gives 0.
  uint32_t Golomb() {
    int zeros = 0;
    while (Bit() == 0) {
      if (++zeros > 31 || overrun) return 0;
    }
    return ((1u << zeros) - 1) + Bits(zeros);
  }
  bool overrun = false;

 private:
  // Emulation prevention is only checked at a byte boundary, against the two raw bytes before it.
  uint32_t Bit() {
    // 00 00 03: the 03 is no payload.
    if (bit_ == 0 && byte_ >= 2 && byte_ < size_ && data_[byte_] == 3 && data_[byte_ - 1] == 0 &&
        data_[byte_ - 2] == 0)
      ++byte_;
    if (byte_ >= size_) {
      overrun = true;
      return 0;
    }
    // Bits are read most significant first.
    const uint32_t value = (data_[byte_] >> (7 - bit_)) & 1;
    if (++bit_ == 8) {
      bit_ = 0;
      ++byte_;
    }
    return value;
  }
  const uint8_t* data_;
  size_t size_;
  size_t byte_ = 0;
  int bit_ = 0;
};

const char* H264ProfileName(uint32_t profile) {
  switch (profile) {
    case 66: return "Baseline";
    case 77: return "Main";
    case 88: return "Extended";
    case 100: return "High";
    case 110: return "High 10";
    case 122: return "High 4:2:2";
    case 244: return "High 4:4:4 Predictive";
    case 44: return "CAVLC 4:4:4 Intra";
    case 83: return "Scalable Baseline";
    case 86: return "Scalable High";
    case 118: return "Multiview High";
    case 128: return "Stereo High";
    case 134: return "MFC High";
    case 135: return "MFC Depth High";
    case 138: return "Multiview Depth High";
    case 139: return "Enhanced Multiview Depth High";
    default: return nullptr;
  }
}

// Profiles whose SPS carries chroma_format_idc and the bit depths.
bool HasFormatFields(uint32_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135: return true;
    default: return false;
  }
}

// Profile 122 with constraint bit 0x10 gives "High 4:2:2 Intra". Profile 244 with it gives "High
// 4:4:4 Intra", dropping "Predictive".
std::string H264ProfileText(uint32_t profile, uint32_t constraints) {
  const char* name = H264ProfileName(profile);
  std::string text = name ? name : "profile " + std::to_string(profile);
  // constraint_set3 marks the intra-only variants of the high profiles.
  if ((profile == 110 || profile == 122 || profile == 244) && (constraints & 0x10)) {
    if (profile == 244) text = "High 4:4:4";
    text += " Intra";
  }
  return text;
}

std::string ChromaText(uint32_t chroma) {
  static const char* const names[] = {"4:0:0", "4:2:0", "4:2:2", "4:4:4"};
  return chroma < 4 ? names[chroma] : "chroma " + std::to_string(chroma);
}

std::string Refusal(const std::string& codec, uint32_t chroma, uint32_t bits) {
  // Only 4:0:0 or 4:2:0 at 8 bits or fewer passes. For example, chroma 2 at 8 bits yields "the
  // video is H.264 High 4:2:2 (4:2:2, 8 bits); only 8-bit 4:2:0 is decoded."
  if (bits <= 8 && chroma <= 1) return "";
  return "the video is " + codec + " (" + ChromaText(chroma) + ", " + std::to_string(bits) + " bits); " + kOnly420;
}

std::string Mpeg2ProfileText(uint32_t profileAndLevel) {
  // These two values are named 4:2:2. Any other value with bit 0x80 is plain MPEG-2. Otherwise
  // bits 4-6 pick the name, so 0x48 gives "MPEG-2 Main".
  if (profileAndLevel == 0x82 || profileAndLevel == 0x85) return "MPEG-2 4:2:2";
  if (profileAndLevel & 0x80) return "MPEG-2";
  static const char* const names[] = {"", " High", " Spatially Scalable", " SNR Scalable", " Main", " Simple", "", ""};
  return std::string("MPEG-2") + names[(profileAndLevel >> 4) & 7];
}

// The first unit after the current position that `wanted` accepts, within
// kUnitsSearched units: its bytes after the start code, in *body and *size.
template <typename Wanted>
bool FindUnit(SourceState* source, Wanted wanted, const uint8_t** body, size_t* size) {
  for (int i = 0; i < kUnitsSearched; ++i) {
    // The search stops at the end of input (0) or when no start code is found (-1).
    if (source->unitExtractor(source) <= 0) return false;
    const StreamUnit* unit = source->currentUnit;
    // `data + 3` skips the 00 00 01 start code. A unit of 3 bytes or fewer has no body.
    if (unit->length <= 3 || !wanted(unit->data + 3, unit->length - 3)) continue;
    *body = unit->data + 3;
    *size = unit->length - 3;
    return true;
  }
  return false;
}

// nal_unit_type is the low five bits of the header byte.
bool IsSps(const uint8_t* body, size_t) { return (body[0] & 0x1F) == 7; }
// 0xB5 is the extension start code value. Extension id 1, in the next byte's high nibble, marks
// the sequence extension.
bool IsSequenceExtension(const uint8_t* body, size_t size) { return size >= 3 && body[0] == 0xB5 && (body[1] >> 4) == 1; }

// The first SPS of a Matroska AVC track's configuration, after 00 00 00 01.
std::string MkvConfigRefusal(const SourceState* source, bool* found) {
  auto sets = std::make_unique<uint8_t[]>(kConfigSetsSize);
  uint32_t filled = 0;
  CopyMkvAvcConfigSets(source, sets.get(), kConfigSetsSize, &filled);
  // The i + 4 < filled bound keeps the type byte, and at least one more, inside the data.
  for (uint32_t i = 0; i + 4 < filled; ++i) {
    if (sets[i] != 0 || sets[i + 1] != 0 || sets[i + 2] != 1 || (sets[i + 3] & 0x1F) != 7) continue;
    *found = true;
    // Passes from the NAL header byte, which H264FormatRefusal skips.
    return H264FormatRefusal(sets.get() + i + 3, filled - i - 3);
  }
  return "";
}

}  // namespace

std::string H264FormatRefusal(const uint8_t* nal, size_t size) {
  // Under 4 bytes there is no room for the header plus the profile, constraint and level bytes.
  if (size < 4) return "";
  NalBits bits(nal + 1, size - 1);
  const uint32_t profile = bits.Bits(8);
  const uint32_t constraints = bits.Bits(8);
  bits.Bits(8);  // level
  bits.Golomb();  // seq_parameter_set_id
  // Profiles without the format fields are taken as 4:2:0 at 8 bits.
  uint32_t chroma = 1;
  uint32_t depth = 8;
  if (HasFormatFields(profile)) {
    chroma = bits.Golomb();
    // This flag is read only to keep the bit position.
    if (chroma == 3) bits.Bits(1);  // separate_colour_plane_flag
    // The bit depth is bit_depth_minus8 + 8, and the larger of luma and chroma is the one judged.
    const uint32_t luma = bits.Golomb() + 8;
    const uint32_t chromaDepth = bits.Golomb() + 8;
    depth = luma > chromaDepth ? luma : chromaDepth;
  }
  if (bits.overrun) return "";
  return Refusal("H.264 " + H264ProfileText(profile, constraints), chroma, depth);
}

std::string Mpeg2FormatRefusal(const uint8_t* extension, size_t size) {
  // `extension` is the byte after 0xB5. profile_and_level spans that byte's low nibble and the
  // next byte's high nibble, and chroma_format sits in bits 2-1 after progressive_sequence.
  if (size < 3 || (extension[0] >> 4) != 1) return "";
  const uint32_t profileAndLevel = ((extension[0] & 0x0F) << 4) | (extension[1] >> 4);
  const uint32_t chroma = (extension[1] >> 1) & 3;
  return Refusal(Mpeg2ProfileText(profileAndLevel), chroma, 8);
}

std::string StreamFormatRefusal(SourceState* source) {
  const uint8_t* body = nullptr;
  size_t size = 0;
  if (source->codecKind == kCodecAvc) {
    // When the configuration holds no SPS, the search falls back to the stream itself.
    if (source->streamKind == kStreamMatroska) {
      bool found = false;
      const std::string text = MkvConfigRefusal(source, &found);
      if (found) return text;
    }
    // Seeks to the first indexed SPS, or to the stream start when none is indexed. The reader is
    // left after the unit it read.
    SeekStream(source, source->spsCount > 0 ? source->spsOffsets[0] : 0);
    return FindUnit(source, IsSps, &body, &size) ? H264FormatRefusal(body, size) : "";
  }
  // MPEG-2 needs at least one start point. Other codecs are never refused.
  if (source->codecKind == kCodecMpeg2 && source->gopCount > 0) {
    SeekStream(source, source->gopTable[0]->sequencePosition);
    // body + 1 skips the 0xB5 byte.
    return FindUnit(source, IsSequenceExtension, &body, &size) ? Mpeg2FormatRefusal(body + 1, size - 1) : "";
  }
  return "";
}
