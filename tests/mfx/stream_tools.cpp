/*
 * Utilities the decode tests build on: reading a file whole, running ffmpeg for its per-frame
 * MD5s, listing where decoding can start, and making altered copies of a stream. FindStartPoints,
 * StripAvcReorderInfo and OverwriteEverySeventhPicture walk the stream with the shared
 * FindStartCode, each time searching again from three bytes past the last hit, and read the byte
 * after the three-byte code as the unit's type. StripAvcReorderInfo uses RestrictionFlagPosition
 * to walk each SPS's fields. It then rebuilds the SPS bit by bit with BitReader and the local
 * BitWriter.
 */
#include "stream_tools.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <mfx/mfxstructures.h>

#include "bit_reader.h"
#include "start_codes.h"

namespace tessivar::mfxtest {

using mfxsw::BitReader;
using mfxsw::FindStartCode;
using mfxsw::kNoStartCode;

// A file that cannot be opened reads as an empty vector, which the tests then check for.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> FfmpegFrameMd5s(const std::string& path, const std::string& inputOptions) {
  std::vector<std::string> md5s;
  // Standard error is discarded, so an ffmpeg run that fails yields an empty list rather than a
  // message; the path is wrapped in single quotes for the shell.
  const std::string command =
      "ffmpeg -nostdin -v error " + inputOptions + " -i '" + path + "' -f framemd5 -pix_fmt yuv420p - 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return md5s;
  char line[512];
  while (fgets(line, sizeof line, pipe)) {
    // framemd5 starts its header lines with '#'; every other line ends in the frame's hash after
    // its last comma.
    if (line[0] == '#') continue;
    std::string text(line);
    const size_t comma = text.rfind(',');
    if (comma == std::string::npos) continue;
    std::string md5 = text.substr(comma + 1);
    // Trims the space after the comma and the line ending, leaving the bare hex digest.
    md5.erase(0, md5.find_first_not_of(' '));
    md5.erase(md5.find_last_not_of(" \r\n") + 1);
    md5s.push_back(md5);
  }
  pclose(pipe);
  return md5s;
}

std::vector<StartPoint> FindStartPoints(uint32_t codecId, const std::vector<uint8_t>& data) {
  std::vector<StartPoint> points;
  int pictures = 0;
  bool sequencePending = false;  // an SPS was seen and no picture since
  const uint8_t* d = data.data();
  for (size_t sc = FindStartCode(d, data.size(), 0); sc != kNoStartCode; sc = FindStartCode(d, data.size(), sc + 3)) {
    const uint8_t code = d[sc + 3];
    switch (codecId) {
      case MFX_CODEC_AVC: {
        const int type = code & 0x1F;
        // Only the first SPS after a picture opens a point, so an SPS repeated before the next
        // slice adds no second point at a later offset.
        if (type == 7 && !sequencePending) {
          points.push_back({sc, pictures});
          sequencePending = true;
        } else if ((type == 1 || type == 5) && sc + 4 < data.size() && (d[sc + 4] & 0x80)) {
          ++pictures;  // first_mb_in_slice == 0: a new picture
          sequencePending = false;
        }
        break;
      }
      case MFX_CODEC_MPEG2:
        // The count is taken before this unit is counted, so a sequence header's point gets the
        // number of picture headers ahead of it.
        if (code == 0xB3) points.push_back({sc, pictures});
        if (code == 0x00) ++pictures;
        break;
      case MFX_CODEC_VC1:
        if (code == 0x0F) points.push_back({sc, pictures});
        if (code == 0x0D) ++pictures;
        break;
    }
  }
  return points;
}

namespace {

// Packs bits most significant first into whole bytes; a partial byte exists only until Finish pads
// it.
class BitWriter {
 public:
  void Put(uint32_t bit) {
    current_ = static_cast<uint8_t>((current_ << 1) | (bit & 1));
    if (++count_ == 8) {
      bytes_.push_back(current_);
      current_ = 0;
      count_ = 0;
    }
  }
  std::vector<uint8_t> Finish() {  // rbsp_stop_one_bit and alignment
    Put(1);
    while (count_) Put(0);
    // The bytes are moved out, so each writer serves one SPS.
    return std::move(bytes_);
  }

 private:
  std::vector<uint8_t> bytes_;
  uint8_t current_ = 0;
  int count_ = 0;
};

// Bit position of bitstream_restriction_flag in an SPS RBSP of the kind x264 writes (no
// scaling matrices, no HRD), or 0 when there is none.
size_t RestrictionFlagPosition(const std::vector<uint8_t>& rbsp) {
  BitReader br(rbsp.data(), rbsp.size());
  size_t pos = 0;
  // pos counts every bit consumed, so when the walk reaches bitstream_restriction_flag it holds
  // that flag's bit offset from the RBSP start.
  auto bits = [&](int n) { pos += n; return br.Bits(n); };
  // Skips an Exp-Golomb value: the leading zeros, the one bit, then as many suffix bits as there
  // were zeros.
  auto ue = [&]() {
    int zeros = 0;
    while (!bits(1)) ++zeros;
    bits(zeros);
  };
  const uint32_t profile = bits(8);
  // Constraint flags and level_idc, then seq_parameter_set_id.
  bits(16);
  ue();
  if (profile == 100 || profile == 110 || profile == 122 || profile == 244) {
    // chroma_format_idc, the two bit depths and the transform bypass flag; the bit after them is
    // seq_scaling_matrix_present_flag.
    ue(); ue(); ue(); bits(1);
    if (bits(1)) return 0;  // scaling matrices: not handled here
  }
  ue();
  int zeros = 0;
  while (!bits(1)) ++zeros;
  // The order count type is needed, so its ue(v) is decoded in full: for the bits 011, zeros is 1
  // and the value is 1 + 1 = 2.
  const uint32_t pocType = zeros ? ((1u << zeros) - 1) + bits(zeros) : 0;
  if (pocType == 0) ue();
  if (pocType == 1) return 0;
  // max_num_ref_frames, the gaps flag, and the picture width and height in macroblocks.
  ue(); bits(1); ue(); ue();
  const bool frameMbsOnly = bits(1);
  if (!frameMbsOnly) bits(1);
  bits(1);
  // Frame cropping offsets.
  if (bits(1)) { ue(); ue(); ue(); ue(); }
  if (!bits(1)) return 0;  // no VUI
  // Aspect ratio info: an idc of 255 carries an explicit sample aspect ratio in 32 more bits.
  if (bits(1)) { if (bits(8) == 255) bits(32); }
  if (bits(1)) bits(1);
  // Video signal type, with an optional colour description.
  if (bits(1)) { bits(4); if (bits(1)) bits(24); }
  if (bits(1)) { ue(); ue(); }
  if (bits(1)) { bits(32); bits(32); bits(1); }
  // The HRD flags short-circuit: a set NAL flag returns before the VCL flag is read.
  if (bits(1) || bits(1)) return 0;  // HRD: not handled here
  // pic_struct_present_flag; pos now stands on the restriction flag.
  bits(1);
  // A walk that ran past the end of a truncated SPS gives no position.
  return br.Overrun() ? 0 : pos;
}

}  // namespace

std::vector<uint8_t> StripAvcReorderInfo(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  const uint8_t* d = data.data();
  // copied marks how far the input has gone to out; bytes between rewritten SPS units, any SPS
  // left as it was among them, go over in one piece at the next rewrite or at the end.
  size_t copied = 0;
  for (size_t sc = FindStartCode(d, data.size(), 0); sc != kNoStartCode; sc = FindStartCode(d, data.size(), sc + 3)) {
    if ((d[sc + 3] & 0x1F) != 7) continue;
    size_t end = FindStartCode(d, data.size(), sc + 3);
    if (end == kNoStartCode) end = data.size();
    while (end > sc + 4 && d[end - 1] == 0) --end;
    std::vector<uint8_t> rbsp = mfxsw::UnescapeRbsp(d + sc + 4, end - sc - 4);
    const size_t flagPos = RestrictionFlagPosition(rbsp);
    if (!flagPos) continue;
    BitWriter writer;
    BitReader br(rbsp.data(), rbsp.size());
    // Every bit before the flag is copied and the flag written as 0; Finish adds the stop bit, so
    // the restriction fields and the old tail are dropped.
    for (size_t i = 0; i < flagPos; ++i) writer.Put(br.Bits(1));
    writer.Put(0);  // bitstream_restriction_flag
    std::vector<uint8_t> sps = writer.Finish();
    // The start code and NAL header byte come from the input unchanged.
    out.insert(out.end(), d + copied, d + sc + 4);
    int zeros = 0;
    for (uint8_t b : sps) {  // emulation prevention
      // After two zero bytes, any byte of 3 or less gets a 3 in front, and the zero run starts
      // again.
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    copied = end;
  }
  out.insert(out.end(), d + copied, d + data.size());
  return out;
}

// The directories come from macros the build defines.
std::string StreamPath(const std::string& name) { return std::string(TESSIVAR_CORPUS_DIR) + "/" + name; }

std::string ExtraStreamPath(const std::string& name) { return std::string(TESSIVAR_MFX_STREAM_DIR) + "/" + name; }

std::string Vc1SamplePath(const std::string& name) {
  return std::string(TESSIVAR_SHARED_DIR) + "/testdata/vc1/" + name;
}

std::vector<uint8_t> OverwriteEverySeventhPicture(std::vector<uint8_t> data, uint32_t codecId) {
  // Where each picture's coded data starts: an MPEG-2 picture header, an H.264 slice.
  std::vector<size_t> pictures;
  for (size_t i = mfxsw::FindStartCode(data.data(), data.size(), 0); i != mfxsw::kNoStartCode;
       i = mfxsw::FindStartCode(data.data(), data.size(), i + 3)) {
    const uint8_t code = data[i + 3];
    // For H.264 every slice NAL unit counts, so in a stream with several slices to a picture the
    // step of seven runs over slices.
    if (codecId == MFX_CODEC_MPEG2 ? code == 0 : ((code & 0x1F) == 1 || (code & 0x1F) == 5)) pictures.push_back(i);
  }
  // The fixed seed makes the damage the same on every call.
  uint32_t seed = 12345;
  // Units 3, 10, 17 and so on are hit; the last unit has no following start to bound it and is
  // never touched.
  for (size_t k = 3; k + 1 < pictures.size(); k += 7) {
    // Example: a unit at 1000 with the next at 2000 gets bytes 1400 to 1447 overwritten; in a unit
    // too short for that, the writing stops at the next start.
    const size_t at = pictures[k] + (pictures[k + 1] - pictures[k]) * 2 / 5;
    for (size_t j = 0; j < 48 && at + j < pictures[k + 1]; ++j) {
      seed = seed * 1103515245u + 12345u;
      data[at + j] = static_cast<uint8_t>(seed >> 16);
    }
  }
  return data;
}

}  // namespace tessivar::mfxtest
