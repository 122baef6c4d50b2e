// What a threaded decoder (H.264 frame threads, MPEG-2 slice threads) was given and gave out
// since a picture a decoder can start at, so that a one-thread decoder can take its place and
// decode those packets again.
//
// libavcodec's threads decode an intact picture exactly as one thread does, but conceal a
// damaged one differently from run to run. The feed decodes on threads until libavcodec
// reports damage; then a one-thread decoder is given the headers in force at the first packet
// kept here, then the packets, and the pictures the threaded decoder gave out already are
// dropped from its output. Every picture from the damage on is then the one-thread decoder's,
// the same whatever was decoded before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

namespace tessivar::mfxsw {

class ReplayLog {
 public:
  // Past these the log is full: the feed then stops relying on it.
  static constexpr size_t kMaxBytes = 64 << 20;
  static constexpr size_t kMaxPackets = 1024;

  enum class Syntax { kMpeg2, kAvc };

  struct Packet {
    std::vector<uint8_t> bytes;  // followed by libavcodec's zero padding
    size_t size = 0;             // without the padding
    int64_t pts = 0;             // as sent: the picture's tag, or none
    bool start = false;          // a decoder can start here
    bool mayRefuse = false;      // a refusal gives the picture up (not a second field's)
    std::shared_ptr<const std::vector<uint8_t>> headers;  // the headers in force, padded
  };

  // `keepAtLeast`: the packets kept behind the newest one, at the least, before the log
  // starts at a later start picture. The pictures of those packets may still be inside the
  // threaded decoder, and a start picture's leading pictures need what came before it.
  void Configure(Syntax syntax, size_t keepAtLeast);
  // Forgets the packets and what came out, after a seek; the headers stay known, as they do
  // in the decoder.
  void Clear();
  // Forgets the headers too (a decoder opened anew).
  void Forget();
  // A packet about to be sent. `start`: a decoder can begin at it (an MPEG-2 I picture; an
  // H.264 I picture that is an IDR picture or a recovery point). Packets before the first
  // start are not kept. `padding`: the zero bytes libavcodec reads past the end.
  void Add(const uint8_t* data, size_t size, int64_t pts, bool start, bool mayRefuse, size_t padding);
  bool Full() const { return bytes_ > kMaxBytes || packets_.size() > kMaxPackets; }
  bool Empty() const { return packets_.empty(); }

  // A picture the threaded decoder gave out, under its packet's time stamp.
  void GaveOut(int64_t pts) { ++givenOut_[pts]; }
  // During the replay: true (once for each time it was given out) when a picture under this
  // time stamp came out of the threaded decoder already, and is dropped.
  bool TakeGivenOut(int64_t pts);

  const std::deque<Packet>& Packets() const { return packets_; }
  // The headers in force at the first packet kept (MPEG-2: the sequence header and its
  // extensions; H.264: every sequence and picture parameter set by id), padded; null when
  // none was seen.
  const std::vector<uint8_t>* FirstHeaders() const {
    return packets_.empty() || !packets_.front().headers ? nullptr : packets_.front().headers.get();
  }

 private:
  void TakeHeaders(const uint8_t* data, size_t size);
  void TakeMpeg2Sequence(const uint8_t* data, size_t size);
  void TakeAvcParameterSets(const uint8_t* data, size_t size);
  std::shared_ptr<const std::vector<uint8_t>> HeadersInForce(size_t padding);

  Syntax syntax_ = Syntax::kMpeg2;
  size_t keepAtLeast_ = 0;
  std::deque<Packet> packets_;
  size_t bytes_ = 0;
  std::map<int64_t, int> givenOut_;
  // The headers as the packets gave them: MPEG-2's sequence header under key 0; H.264's
  // sequence parameter sets under their id, picture parameter sets under 256 + id, so that
  // every sequence set goes ahead of the picture sets that name it.
  std::map<uint32_t, std::vector<uint8_t>> headers_;
  std::shared_ptr<const std::vector<uint8_t>> inForce_;  // headers_ joined, padded
};

}  // namespace tessivar::mfxsw
