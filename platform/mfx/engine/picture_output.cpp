/*
 * Fills an output surface from one decoded picture: pixels through WriteNv12, then crop, picture
 * structure, frame rate, aspect ratio, time stamp, order and corruption flag, and the
 * picture-identity extension when the surface carries one. When libavcodec gave no frame, crop and
 * structure come from the sequence headers. Nonzero frame rate and aspect ratio in the caller's
 * parameters win over the stream's.
 */
#include "picture_output.h"

extern "C" {
#include <libavutil/frame.h>
}

#include "nv12_writer.h"
#include "platform/mfx/picture_identity.h"

namespace tessivar::mfxsw {
namespace {

// With no frame, only a sequence known to be progressive throughout gives a definite structure.
uint16_t PicStructOf(const AVFrame* frame, const SequenceInfo& sequence, const mfxVideoParam& params) {
  if (!frame) return sequence.progressiveOnly ? MFX_PICSTRUCT_PROGRESSIVE : MFX_PICSTRUCT_UNKNOWN;
  const uint16_t field = frame->top_field_first ? MFX_PICSTRUCT_FIELD_TFF : MFX_PICSTRUCT_FIELD_BFF;
  // In a sequence that holds only progressive frames, an "interlaced" frame is a progressive
  // one shown as two fields (H.264 pic_struct 3/4).
  if (frame->interlaced_frame && !sequence.progressiveOnly) return field;
  // Without ExtendedPicStruct every non-field frame is plain progressive and repeat information is
  // dropped.
  if (!params.mfx.ExtendedPicStruct) return MFX_PICSTRUCT_PROGRESSIVE;
  // repeat_pict 1 shows one field again, 2 doubles the frame, and any larger value is reported as
  // tripling.
  switch (frame->repeat_pict) {
    // A progressive-only sequence's frame shown as fields keeps its field order beside the
    // progressive flag.
    case 0: return frame->interlaced_frame ? MFX_PICSTRUCT_PROGRESSIVE | field : MFX_PICSTRUCT_PROGRESSIVE;
    case 1: return MFX_PICSTRUCT_PROGRESSIVE | field | MFX_PICSTRUCT_FIELD_REPEATED;
    case 2: return MFX_PICSTRUCT_PROGRESSIVE | MFX_PICSTRUCT_FRAME_DOUBLING;
    default: return MFX_PICSTRUCT_PROGRESSIVE | MFX_PICSTRUCT_FRAME_TRIPLING;
  }
}

}  // namespace

void GivePicture(const DecodedPicture& picture, const SequenceInfo& sequence, const mfxVideoParam& params,
                 mfxU32 frameOrder, mfxFrameSurface1* work) {
  const AVFrame* f = picture.frame.get();
  WriteNv12(f, work);
  mfxFrameInfo& info = work->Info;
  if (f) {
    info.CropX = static_cast<mfxU16>(f->crop_left);
    info.CropY = static_cast<mfxU16>(f->crop_top);
    // Visible width is the coded width minus both crops: 1920 wide with crop_right 8 gives 1912.
    info.CropW = static_cast<mfxU16>(f->width - static_cast<int>(f->crop_left + f->crop_right));
    info.CropH = static_cast<mfxU16>(f->height - static_cast<int>(f->crop_top + f->crop_bottom));
  } else {
    info.CropX = sequence.cropX;
    info.CropY = sequence.cropY;
    info.CropW = sequence.cropW;
    info.CropH = sequence.cropH;
  }
  info.PicStruct = PicStructOf(f, sequence, params);
  const mfxFrameInfo& given = params.mfx.FrameInfo;
  // Numerator and denominator must both be nonzero, or the stream's rate is used.
  const bool rateGiven = given.FrameRateExtN && given.FrameRateExtD;
  info.FrameRateExtN = rateGiven ? given.FrameRateExtN : sequence.frameRateN;
  info.FrameRateExtD = rateGiven ? given.FrameRateExtD : sequence.frameRateD;
  const bool aspectGiven = given.AspectRatioW && given.AspectRatioH;
  // A stream that gives no aspect ratio reports 1 in place of zero.
  info.AspectRatioW = aspectGiven ? given.AspectRatioW : (sequence.aspectW ? sequence.aspectW : 1);
  info.AspectRatioH = aspectGiven ? given.AspectRatioH : (sequence.aspectH ? sequence.aspectH : 1);
  work->Data.TimeStamp = picture.pts == AV_NOPTS_VALUE ? static_cast<mfxU64>(MFX_TIMESTAMP_UNKNOWN)
                                                      : static_cast<mfxU64>(picture.pts);
  work->Data.FrameOrder = frameOrder;
  work->Data.Corrupted = picture.corrupt ? MFX_CORRUPTION_MAJOR : 0;
  // decoded is 0 when the surface got no frame, so its numbers come from headers alone.
  if (mfxExtPictureIdentity* identity = FindPictureIdentity(work->Data)) {
    identity->filled = 1;
    identity->decoded = f ? 1 : 0;
    identity->damaged = picture.damaged ? 1 : 0;
    identity->numberKnown = picture.numberKnown ? 1 : 0;
    identity->restart = static_cast<mfxU32>(picture.restart);
    identity->number = picture.number;
    identity->modulus = static_cast<mfxU32>(picture.modulus);
    identity->inferredRestarts = static_cast<mfxU32>(picture.inferred);
  }
}

}  // namespace tessivar::mfxsw
