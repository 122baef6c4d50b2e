// Whether an index still belongs to the source files it lists: each of them opens and
// has the size in bytes the index gives for it. An index made before a source was
// replaced (a re-capture, a re-encode under the same name) or moved is never used as
// if it fitted.
#pragma once

#include <cstdint>
#include <string>

#include "source/source_state.h"

enum class SourceFit { kFits, kMissing, kChanged };

struct SourceFitResult {
  SourceFit fit = SourceFit::kFits;
  std::string path;         // the listed source that is missing or changed
  uint64_t listedSize = 0;  // kChanged: the size the index gives
  uint64_t actualSize = 0;  // kChanged: the size on disk
};

// The sources a reader has listed, whether it went on to succeed or not (the size is
// compared for regular files only: a device or a pipe has none). When the reader
// failed on a source it could not open or resolve, that source is reported missing.
SourceFitResult CheckReadSources(const SourceState* source);

// Before an index that was found beside `sourcePath` is read: false when a listed
// source is missing or has another size, or when `sourcePath` itself is not among
// the listed files (the index was made for a file elsewhere). An index whose source
// list cannot be read counts as fitting: the reader then says what is wrong with it.
bool IndexFitsSource(const char* indexPath, const char* sourcePath);
