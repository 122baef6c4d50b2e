#include "replay_log.h"

#include <algorithm>

#include "bit_reader.h"
#include "start_codes.h"

namespace tessivar::mfxsw {

namespace {

constexpr uint8_t kSequenceHeaderCode = 0xB3;
constexpr uint8_t kExtensionCode = 0xB5;
constexpr uint8_t kPictureCode = 0x00;
constexpr uint8_t kAvcSps = 7, kAvcPps = 8;
constexpr uint32_t kPpsKeys = 256;
// A parameter set larger than this is not kept (a real one is a few hundred bytes).
constexpr size_t kMaxParameterSetBytes = 64 << 10;

// End of the unit that starts at `at`: the next start code, or the packet's end, without the
// zero bytes before it.
size_t UnitEnd(const uint8_t* data, size_t size, size_t at) {
  size_t end = FindStartCode(data, size, at + 3);
  if (end == kNoStartCode) end = size;
  while (end > at + 4 && data[end - 1] == 0) --end;
  return end;
}

}  // namespace

void ReplayLog::Configure(Syntax syntax, size_t keepAtLeast) {
  syntax_ = syntax;
  keepAtLeast_ = keepAtLeast;
  Forget();
}

void ReplayLog::Clear() {
  packets_.clear();
  bytes_ = 0;
  givenOut_.clear();
}

void ReplayLog::Forget() {
  Clear();
  headers_.clear();
  inForce_.reset();
}

void ReplayLog::TakeHeaders(const uint8_t* data, size_t size) {
  if (syntax_ == Syntax::kMpeg2) TakeMpeg2Sequence(data, size);
  else TakeAvcParameterSets(data, size);
}

void ReplayLog::TakeMpeg2Sequence(const uint8_t* data, size_t size) {
  for (size_t at = FindStartCode(data, size, 0); at != kNoStartCode; at = FindStartCode(data, size, at + 3)) {
    const uint8_t code = data[at + 3];
    if (code == kPictureCode) return;
    if (code != kSequenceHeaderCode) continue;
    size_t end = FindStartCode(data, size, at + 3);
    while (end != kNoStartCode && data[end + 3] == kExtensionCode) end = FindStartCode(data, size, end + 3);
    headers_[0].assign(data + at, end == kNoStartCode ? data + size : data + end);
    inForce_.reset();
    return;
  }
}

void ReplayLog::TakeAvcParameterSets(const uint8_t* data, size_t size) {
  for (size_t at = FindStartCode(data, size, 0); at != kNoStartCode; at = FindStartCode(data, size, at + 3)) {
    const uint8_t type = data[at + 3] & 0x1F;
    if (type >= 1 && type <= 5) return;  // the picture's slices: its parameter sets came before
    if (type != kAvcSps && type != kAvcPps) continue;
    const size_t end = UnitEnd(data, size, at);
    if (end - at > kMaxParameterSetBytes) continue;
    // A sequence set's id follows its profile, flags and level; a picture set's comes first.
    const size_t idAt = at + 4 + (type == kAvcSps ? 3 : 0);
    if (idAt >= end) continue;
    const std::vector<uint8_t> rbsp = UnescapeRbsp(data + idAt, std::min<size_t>(end - idAt, 8));
    BitReader bits(rbsp.data(), rbsp.size());
    const uint32_t id = bits.Ue();
    if (bits.Overrun() || id >= (type == kAvcSps ? 32u : 256u)) continue;
    headers_[type == kAvcSps ? id : kPpsKeys + id].assign(data + at, data + end);
    inForce_.reset();
  }
}

std::shared_ptr<const std::vector<uint8_t>> ReplayLog::HeadersInForce(size_t padding) {
  if (!inForce_ && !headers_.empty()) {
    auto joined = std::make_shared<std::vector<uint8_t>>();
    for (const auto& [key, bytes] : headers_) joined->insert(joined->end(), bytes.begin(), bytes.end());
    joined->resize(joined->size() + padding, 0);
    inForce_ = std::move(joined);
  }
  return inForce_;
}

void ReplayLog::Add(const uint8_t* data, size_t size, int64_t pts, bool start, bool mayRefuse, size_t padding) {
  TakeHeaders(data, size);
  if (packets_.empty() && !start) return;
  Packet packet;
  packet.bytes.assign(data, data + size);
  packet.bytes.resize(size + padding, 0);
  packet.size = size;
  packet.pts = pts;
  packet.start = start;
  packet.mayRefuse = mayRefuse;
  packet.headers = HeadersInForce(padding);
  bytes_ += packet.bytes.size();
  packets_.push_back(std::move(packet));
  // From the latest start with at least keepAtLeast_ packets after it: nothing a decoder given
  // the log needs lies before it.
  if (packets_.size() <= keepAtLeast_ + 1) return;
  for (size_t i = packets_.size() - 1 - keepAtLeast_; i > 0; --i) {
    if (!packets_[i].start) continue;
    for (size_t k = 0; k < i; ++k) bytes_ -= packets_[k].bytes.size();
    packets_.erase(packets_.begin(), packets_.begin() + static_cast<std::ptrdiff_t>(i));
    givenOut_.erase(givenOut_.begin(), givenOut_.lower_bound(packets_.front().pts));
    break;
  }
}

bool ReplayLog::TakeGivenOut(int64_t pts) {
  auto it = givenOut_.find(pts);
  if (it == givenOut_.end()) return false;
  if (--it->second == 0) givenOut_.erase(it);
  return true;
}

}  // namespace tessivar::mfxsw
