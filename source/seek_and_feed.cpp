// The seek-and-feed flow and the GOP choice shared by every codec.
#include "source/seek_and_feed.h"

#include <algorithm>

#include "pipeline/sample_utils.h"
#include "source/avc.h"
#include "source/source_decoder.h"
#include "source/stream_readers.h"

namespace {

// Index into gopTable for GOP `gop`; callers keep `gop` within 0..gopCount-1.
int32_t FirstFrame(const SourceState* source, int32_t gop) { return source->gopTable[gop]->firstFrame; }

int32_t LaterCodedFrame(const FrameEntry& entry) { return std::max(entry.topFrame, entry.bottomFrame); }

}  // namespace

// A linear scan over neighbouring start points. With firsts 0, 30 and 60, frame 45 gives 1 and
// frame 90 gives 2. Because the comparisons are unsigned, a negative frame matches no interval and
// falls through to the last GOP.
int32_t GopHolding(const SourceState* source, int32_t frame) {
  auto first = [source](int32_t gop) { return source->gopTable[gop]->firstFrame; };
  for (int32_t i = 0; i + 1 < source->gopCount; ++i) {
    if (uint32_t(first(i)) <= uint32_t(frame) && uint32_t(frame) < uint32_t(first(i + 1))) return i;
  }
  // With gopCount 0 or 1 the result is 0.
  return std::max(source->gopCount - 1, 0);
}

bool SplitAcrossGopStart(const SourceState* source, const FrameEntry& entry, int32_t gop) {
  return LaterCodedFrame(entry) == FirstFrame(source, gop) && entry.topFrame != entry.bottomFrame;
}

GopChoice ChooseGop(const SourceState* source, int32_t target, const FeedRules& rules) {
  const FrameEntry& entry = source->frameTable[target];
  // The last coded frame the display frame needs.
  const int32_t coded = LaterCodedFrame(entry);
  int32_t gop = GopHolding(source, coded);
  // GOP 0 is never stepped back.
  if (gop > 0) gop = rules.stepBack(source, entry, gop);
  // Outputs counted from the chosen GOP's first frame. With first 30 and coded 34, that is 5.
  return {gop, coded - FirstFrame(source, gop) + 1};
}

int32_t SeekAndFeed(SourceDecoder* source, const FeedRules& rules) {
  GopChoice choice = ChooseGop(source, source->targetFrame, rules);
  if (rules.passOverDamage) rules.passOverDamage(source, &choice);
  // Negative extraGopsBack counts as 0, and the result never goes below GOP 0. With firsts 0, 30,
  // 60 and 90, gop 3 and extraGopsBack 2 give GOP 1, and framesToSkip grows by 60.
  const int32_t earlier = std::max(0, choice.gop - std::max(0, source->extraGopsBack));
  choice.framesToSkip += FirstFrame(source, choice.gop) - FirstFrame(source, earlier);
  choice.gop = earlier;
  // framesToSkip must be stored before seekReadyEvent is set, because the waiting thread reads it
  // as soon as the event fires.
  source->framesToSkip = choice.framesToSkip;
  SetEvent(source->seekReadyEvent);
  // From here on GetFrame asks for decoded pictures on its own.
  const uint64_t start = source->gopTable[choice.gop]->*rules.start;

  if (!source->decoderReady) {
    SeekStream(source, 0);
    int32_t status = PrimeDecoder(source);
    // The worker sees decoderReady still false and reports the failed priming.
    if (!source->decoderReady) return status;
  }

  int32_t status = InitBitstream(&source->bitstream, kFeedBufferSize);
  if (status != MFX_ERR_NONE) return status;

  // Parameter sets go into the fresh bitstream before the seek, so they reach the decoder ahead of
  // the GOP's bytes.
  if (rules.feedParameterSets) {
    int result = rules.feedParameterSets(source, start);
    if (result <= 0) return result;
  }

  SeekStream(source, start);
  status = source->RunDecoding(source, source);
  source->runStatus.store(status);
  return status;
}
