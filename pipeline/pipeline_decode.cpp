/*
 * Runs one decode session, from opening it to handing frames over. Init opens the session, trying
 * the engines in turn, and creates the reader, decoder and input buffer. AllocFrames sizes and
 * locks the surface pool from the decoder's request, and ResetDecoder rebuilds it after a reset.
 * RunDecoding loops: it reads input, picks a free work surface, starts an asynchronous decode and
 * queues each output with its sync point. SyncAndDeliver waits on the oldest queued output and
 * hands it to the consumer through the owner's events. Close tears down in a fixed order:
 * bitstream, decoder, frames, session, allocator.
 */
#include "pipeline/pipeline_decode.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "pipeline/error_line.h"
#include "pipeline/sample_utils.h"
#include "pipeline/thread_primitives.h"

namespace {

constexpr const char* kModuleFile = "pipeline_decode.cpp";

// The text is formatted into 128 bytes, and snprintf cuts anything longer.
void debugLine(const char* format, int value) {
  char text[128];
  std::snprintf(text, sizeof(text), format, value);
  OutputDebugStringA(text);
}

// Turns a surface the decoder returned, which is one of the pool's frames, back into its pool
// entry so that RunDecoding can raise that entry's render lock.
PoolSurface* poolEntryOf(mfxFrameSurface1* surface) { return reinterpret_cast<PoolSurface*>(surface); }

}  // namespace

// Every pointer starts null, so AllocFrames answers MFX_ERR_NULL_PTR until a frame allocator has
// been set, and deleting these members frees nothing yet.
CDecodingPipeline::CDecodingPipeline()
    : implInUse(0),
      decoderReady(false),
      params{},
      reader(nullptr),
      bitstream{},
      decoder(nullptr),
      videoParams{},
      frameAllocator(nullptr),
      allocatorParams(nullptr),
      allocResponse{},
      workSurface(nullptr),
      pendingOutput(nullptr),
      deliveringOutput(nullptr) {}

CDecodingPipeline::~CDecodingPipeline() {
  Close();
  videoSession.Close();
  // Close leaves the reader in place, so it is freed here or replaced by the next Init.
  delete reader;
  reader = nullptr;
}

// ---- opening the session ----

mfxStatus CDecodingPipeline::Init(DecodeParams* decodeParams) {
  if (!decodeParams) return MFX_ERR_NULL_PTR;
  const int32_t engine = decodeParams->engine;
  // Only 0, 1 and 2 are accepted; any other value is logged and answered with MFX_ERR_UNSUPPORTED.
  if (engine != kEngineHardwareFallback && engine != kEngineHardware && engine != kEngineSoftware) {
    debugLine("Tessivar: invalid decode engine (%d)\n", engine);
    return MFX_ERR_UNSUPPORTED;
  }
  decoderReady = false;

  auto* newReader = new (std::nothrow) CSmplBitstreamReader;
  if (!newReader) return MFX_ERR_MEMORY_ALLOC;
  if (reader != newReader) delete reader;
  reader = newReader;

  // An attempt that answered with a warning opened a session; it is closed before
  // the next attempt replaces the handle.
  auto closeWarnedSession = [this](mfxStatus attempt) {
    // Media SDK warnings are positive statuses and still leave an open session behind. Errors are
    // negative and leave none.
    if (attempt > MFX_ERR_NONE) videoSession.Close();
  };

  mfxVersion version{};
  // Requests API 1.0, the lowest version, so any runtime accepts it.
  version.Major = 1;
  version.Minor = 0;
  mfxStatus status = MFX_ERR_NONE;

  if (engine == kEngineHardwareFallback || engine == kEngineHardware) {
    status = videoSession.Init(MFX_IMPL_HARDWARE_ANY, &version);
    if (status != MFX_ERR_NONE) {
      closeWarnedSession(status);
      status = videoSession.Init(MFX_IMPL_HARDWARE, &version);
    }
    if (status == MFX_ERR_NONE) implInUse = kImplHardware;
  }
  // A warning also counts as failure here. With engine 0, a hardware attempt that warned is closed
  // and software is opened instead.
  if (engine == kEngineSoftware || (engine == kEngineHardwareFallback && status != MFX_ERR_NONE)) {
    OutputDebugStringA("Tessivar: requesting SW mode\n");
    closeWarnedSession(status);
    status = videoSession.Init(MFX_IMPL_SOFTWARE, &version);
    implInUse = kImplSoftware;
  }
  if (status != MFX_ERR_NONE) debugLine("Tessivar: session init failed (%d)\n", status);
  // Warnings go on, and only a negative status stops Init.
  if (status < MFX_ERR_NONE) {
    PrintReturnOnError(status, kModuleFile, 76);
    return status;
  }

  // A repeated Init replaces the previous decoder, and the new one is bound to the session just
  // opened.
  delete decoder;
  decoder = new (std::nothrow) MFXVideoDECODE(videoSession);
  if (!decoder) {
    OutputDebugStringA("Tessivar: create decoder failed\n");
    return MFX_ERR_MEMORY_ALLOC;
  }
  // Only the codec is set here. The other fields of videoParams are kept as they were.
  videoParams.mfx.CodecId = decodeParams->codecId;

  status = InitBitstream(&bitstream, kBitstreamSize);
  if (status != MFX_ERR_NONE) {
    debugLine("Tessivar: prepare bitstream failed (%d)\n", status);
    if (status < MFX_ERR_NONE) {
      PrintReturnOnError(status, kModuleFile, 99);
      return status;
    }
  }
  // A warning from InitBitstream is returned as the result.
  return status;
}

// ---- the surface pool ----

mfxStatus CDecodingPipeline::AllocFrames() {
  if (!decoder || !frameAllocator) return MFX_ERR_NULL_PTR;
  mfxFrameAllocRequest request{};

  // Query corrects videoParams in place before the surface request is read from it.
  mfxStatus status = decoder->Query(&videoParams, &videoParams);
  if (status < MFX_ERR_NONE) {
    PrintReturnOnError(status, kModuleFile, 128);
    return status;
  }
  status = decoder->QueryIOSurf(&videoParams, &request);
  // Other positive warnings from QueryIOSurf go on without a message.
  if (status == MFX_WRN_PARTIAL_ACCELERATION) {
    std::fprintf(stderr, "WARNING: partial acceleration\n");
    std::fflush(stderr);
  } else if (status < MFX_ERR_NONE) {
    PrintReturnOnError(status, kModuleFile, 136);
    return status;
  }
  // The pool must hold at least AsyncDepth frames. For example, AsyncDepth 4 with 3 frames
  // suggested fails with MFX_ERR_MEMORY_ALLOC.
  if (request.NumFrameSuggested < videoParams.AsyncDepth) return MFX_ERR_MEMORY_ALLOC;

  // Given the check above, a zero reaches this line only when AsyncDepth is 0, and it is raised to
  // one frame.
  const mfxU16 frames = request.NumFrameSuggested > 0 ? request.NumFrameSuggested : 1;
  request.NumFrameMin = frames;
  request.NumFrameSuggested = frames;

  status = frameAllocator->Alloc(frameAllocator->pthis, &request, &allocResponse);
  if (status < MFX_ERR_NONE) {
    PrintReturnOnError(status, kModuleFile, 148);
    return status;
  }
  // The pool gets as many entries as the allocator actually returned.
  status = AllocSurfaces(allocResponse.NumFrameActual);
  if (status < MFX_ERR_NONE) {
    PrintReturnOnError(status, kModuleFile, 154);
    return status;
  }
  for (uint32_t i = 0; i < surfaceCount; ++i) {
    std::memcpy(&surfaces[i].frame.Info, &request.Info, sizeof(mfxFrameInfo));
    // Each frame stays locked for the life of the pool, so its Data pointers stay valid while the
    // decoder writes to it.
    status = frameAllocator->Lock(frameAllocator->pthis, allocResponse.mids[i], &surfaces[i].frame.Data);
    if (status < MFX_ERR_NONE) {
      PrintReturnOnError(status, kModuleFile, 161);
      return status;
    }
    PoolSurface& entry = surfaces[i];
    entry.identity = mfxExtPictureIdentity{};
    entry.identity.Header.BufferId = kExtPictureIdentityId;
    entry.identity.Header.BufferSz = sizeof(mfxExtPictureIdentity);
    // ExtParam points at a pointer stored inside the entry itself, so an entry must not move while
    // the decoder holds its surface.
    entry.identityParam = &entry.identity.Header;
    entry.frame.Data.ExtParam = &entry.identityParam;
    entry.frame.Data.NumExtParam = 1;
  }
  return MFX_ERR_NONE;
}

mfxStatus CDecodingPipeline::ResetDecoder(DecodeParams* params) {
  if (!decoder) return MFX_ERR_NOT_INITIALIZED;
  if (params) videoParams.mfx.NumThread = params->decoderThreads;
  mfxStatus status = decoder->Reset(&videoParams);
  // Only MFX_ERR_NOT_INITIALIZED stops the call here; the pool is rebuilt after any other status.
  if (status == MFX_ERR_NOT_INITIALIZED) return status;
  DeleteFrames();
  AllocFrames();
  // DeleteFrames already freed these; the pointers are cleared again after the rebuild so that no
  // pointer into the old pool survives.
  workSurface = nullptr;
  pendingOutput = nullptr;
  deliveringOutput = nullptr;
  // After a seek, the reader must not hand back a unit it kept from before.
  if (reader) reader->DropHeldUnit();
  return MFX_ERR_NONE;
}

mfxStatus CDecodingPipeline::DeleteFrames() {
  FreeSurfaces();
  workSurface = nullptr;
  // In-flight nodes are deleted outright, not returned to the free list.
  delete pendingOutput;
  pendingOutput = nullptr;
  delete deliveringOutput;
  deliveringOutput = nullptr;
  if (frameAllocator) return frameAllocator->Free(frameAllocator->pthis, &allocResponse);
  return MFX_ERR_NONE;
}

void CDecodingPipeline::DeleteAllocator() {
  delete frameAllocator;
  frameAllocator = nullptr;
  delete allocatorParams;
  allocatorParams = nullptr;
}

// The decoder goes before the frames it may reference. The allocator goes last, because
// DeleteFrames frees the frames through it.
void CDecodingPipeline::Close() {
  FreeBitstream(&bitstream);
  delete decoder;
  decoder = nullptr;
  DeleteFrames();
  videoSession.Close();
  DeleteAllocator();
}

// ---- the decode run ----

bool CDecodingPipeline::TakeOutputNode() {
  mutex.Lock();
  pendingOutput = PopFreeOutputNodeNoLock();
  if (!pendingOutput) {
    // The lock is dropped while a node is allocated. The pop after allocation can still find none,
    // and then false is returned.
    mutex.Unlock();
    AllocOutputNode();
    mutex.Lock();
    pendingOutput = PopFreeOutputNodeNoLock();
  }
  mutex.Unlock();
  return pendingOutput != nullptr;
}

mfxStatus CDecodingPipeline::DecodeIntoWorkSurface(mfxBitstream* input, mfxFrameSurface1** out, SourceState* owner) {
  workSurface->identity.filled = 0;  // an engine that does not know the buffer leaves it so
  mfxStatus status = decoder->DecodeFrameAsync(input, &workSurface->frame, out, &pendingOutput->syncPoint);
  // While the device is busy, delivering the oldest output can free resources for the repeated
  // call.
  while (status == MFX_WRN_DEVICE_BUSY) {
    mfxStatus syncStatus = SyncAndDeliver(kDeliveryWaitMs, owner);
    // Nothing queued to make room with: before the call is repeated, an abort
    // raised meanwhile ends the run, so a decoder that stays busy cannot hold the
    // worker for ever.
    if (syncStatus == MFX_ERR_MORE_DATA && owner->abortEvent &&
        WaitForSingleObject(owner->abortEvent, 0) == WAIT_OBJECT_0) {
      ResetEvent(owner->abortEvent);
      syncStatus = MFX_ERR_UNKNOWN;
    }
    // Any other sync answer ends the loop and becomes the decode status, including
    // MFX_WRN_IN_EXECUTION after waitMs.
    if (syncStatus == MFX_ERR_NONE || syncStatus == MFX_ERR_MORE_DATA || syncStatus == MFX_WRN_DEVICE_BUSY)
      status = decoder->DecodeFrameAsync(input, &workSurface->frame, out, &pendingOutput->syncPoint);
    else
      status = syncStatus;
  }
  return status;
}

mfxStatus CDecodingPipeline::RunDecoding(SourceState* owner, SourceState* owner2) {
  // Because status starts at MFX_ERR_NONE, the first pass decodes without reading. The decoder's
  // MFX_ERR_MORE_DATA then triggers the first read.
  mfxStatus status = MFX_ERR_NONE;
  mfxBitstream* input = &bitstream;
  bool incompatible = false;
  if (!decoder || !reader || !owner) return MFX_ERR_NOT_INITIALIZED;

  for (;;) {
    if (status != MFX_ERR_NONE && status != MFX_ERR_MORE_DATA && status != MFX_ERR_MORE_SURFACE) break;

    if (input && status == MFX_ERR_MORE_DATA) {
      status = reader->ReadNextFrame(input, owner, owner2);
      if (status == MFX_ERR_MORE_DATA) {
        // From here on, a null bitstream makes the decoder give out the frames it still holds.
        input = nullptr;  // draining begins
        status = MFX_ERR_NONE;
      } else if (status != MFX_ERR_NONE && status != MFX_ERR_MORE_SURFACE) {
        break;
      }
    }

    RecycleUnlockedSurface();

    bool mustSync = false;
    if (!workSurface) {
      workSurface = PopFreeSurface();
      if (!workSurface) mustSync = true;
    }
    // For example, with AsyncDepth 4 and four outputs queued, the oldest is delivered before
    // another decode is started.
    if (!mustSync && readyOutputs.count >= videoParams.AsyncDepth) mustSync = true;
    if (mustSync) {
      status = SyncAndDeliver(kDeliveryWaitMs, owner);
      // No surface is free and nothing is queued to free one, so the run cannot go on.
      if (status == MFX_ERR_MORE_DATA) {
        std::fprintf(stderr, "fatal: failed to find output surface, that's a bug!\n");
        std::fflush(stderr);
        status = MFX_ERR_NOT_FOUND;
        break;
      }
      // An abort ends the run as a success. MFX_WRN_IN_EXECUTION loops back and tries again.
      if (status == MFX_ERR_UNKNOWN) {  // aborted, or synchronisation failed
        status = MFX_ERR_NONE;
        break;
      }
      continue;
    }

    if (!pendingOutput && !TakeOutputNode()) {
      status = MFX_ERR_NOT_FOUND;
      break;
    }

    mfxFrameSurface1* out = nullptr;
    status = DecodeIntoWorkSurface(input, &out, owner);

    if (status > MFX_ERR_NONE) {
      // A warning with a sync point produced output. Without one, the work surface is retired and
      // a fresh one is taken.
      status = pendingOutput->syncPoint ? MFX_ERR_NONE : MFX_ERR_MORE_SURFACE;
    } else if (status == MFX_ERR_MORE_DATA && input) {
      // the next pass reads more
    } else if (status == MFX_ERR_MORE_DATA) {
      // Draining has finished: every queued output is delivered. MFX_ERR_MORE_DATA means the queue
      // is empty, and any other answer is returned as it stands.
      do {
        status = SyncAndDeliver(kDeliveryWaitMs, owner);
      } while (status == MFX_ERR_NONE);
      if (status == MFX_ERR_MORE_DATA) status = MFX_ERR_NONE;
      break;
    } else if (status == MFX_ERR_INCOMPATIBLE_VIDEO_PARAM) {
      // The decoder drains what it holds under the old parameters. Afterwards the run reports
      // MFX_ERR_INCOMPATIBLE_VIDEO_PARAM in place of its final status.
      input = nullptr;
      incompatible = true;
      status = MFX_ERR_NONE;
      continue;
    } else if (status != MFX_ERR_NONE && status != MFX_ERR_MORE_SURFACE) {
      break;
    }

    AppendUsedSurface(workSurface);
    workSurface = nullptr;

    if (status != MFX_ERR_NONE || !out) continue;
    // The render lock marks the output surface as taken while its node is queued or being
    // delivered.
    AtomicIncrement16(&poolEntryOf(out)->renderLock);
    pendingOutput->surface = out;
    AppendReadyOutput(pendingOutput);
    pendingOutput = nullptr;
  }

  if (incompatible) status = MFX_ERR_INCOMPATIBLE_VIDEO_PARAM;
  if (status < MFX_ERR_NONE) PrintReturnOnError(status, kModuleFile, 399);
  return status;
}

mfxStatus CDecodingPipeline::SyncAndDeliver(mfxU32 waitMs, SourceState* owner) {
  // A node left by an earlier call is retried first, either after MFX_WRN_IN_EXECUTION or after an
  // abort before the handover.
  if (!deliveringOutput) deliveringOutput = TakeReadyOutput();
  if (!deliveringOutput) return MFX_ERR_MORE_DATA;

  mfxStatus status = videoSession.SyncOperation(deliveringOutput->syncPoint, waitMs);
  if (status == MFX_WRN_IN_EXECUTION) return MFX_WRN_IN_EXECUTION;
  if (status != MFX_ERR_NONE) return MFX_ERR_UNKNOWN;

  // Both signalled: the request is the first handle and wins.
  const HANDLE request[2] = {owner->wantFrameEvent, owner->abortEvent};
  DWORD waited = WaitForMultipleObjects(2, request, FALSE, INFINITE);
  if (waited != WAIT_OBJECT_0) {
    if (waited == WAIT_OBJECT_0 + 1) ResetEvent(owner->abortEvent);
    return MFX_ERR_UNKNOWN;  // not delivered; the node stays for the next call
  }

  // The consumed event is cleared before frameReady is set, so a signal left from the previous
  // frame cannot end the wait below early. Clearing wantFrame makes the next delivery wait for a
  // new request.
  ResetEvent(owner->frameConsumedEvent);
  ResetEvent(owner->wantFrameEvent);
  owner->deliveredSurface = deliveringOutput->surface;
  SetEvent(owner->frameReadyEvent);

  const HANDLE consumption[2] = {owner->frameConsumedEvent, owner->abortEvent};
  waited = WaitForMultipleObjects(2, consumption, FALSE, INFINITE);
  if (waited != WAIT_OBJECT_0) {
    // The consumer gave up on a surface it was handed and may still be reading it:
    // the node keeps its render lock (the surface is not reused) until the next
    // ResetDecoder, and the run ends without delivering anything more.
    if (waited == WAIT_OBJECT_0 + 1) ResetEvent(owner->abortEvent);
    return MFX_ERR_UNKNOWN;
  }
  // The node goes back to the free list only once the consumer has confirmed it is done with the
  // surface.
  ReleaseOutputNode(deliveringOutput);
  deliveringOutput = nullptr;
  return MFX_ERR_NONE;
}
