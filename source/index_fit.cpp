/*
 * Checks whether an index still matches the source files it lists. After a read, CheckReadSources
 * reports either the source the reader stopped on or the first listed regular file whose size on
 * disk differs. Before a read, IndexFitsSource re-reads the header and source list itself,
 * resolves each path, and requires the named source to be one of them.
 */
#include "source/index_fit.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "source/index_common.h"

namespace {

bool SizeDiffers(const struct stat& info, uint64_t listedSize) {
  return S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) != listedSize;
}

// The same device and inode mean the same file, even when the two paths differ.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Skips the first three lines of an index file: false when the first is not one.
bool SkipIndexHeader(FILE* file) {
  char line[kThirdLineChars + 1];
  if (!ReadIndexLine(file, line, kFirstLineChars) || !StartsWith(line, "VQ")) return false;
  ReadIndexLine(file, line, kSecondLineChars);
  ReadIndexLine(file, line, kThirdLineChars);
  return true;
}

}  // namespace

SourceFitResult CheckReadSources(const SourceState* source) {
  SourceFitResult result;
  // sourceCount counts the sources that opened. A path stored in the slot just past them is the
  // one the reader failed on. For example, a count of 2 with sourcePaths[2] set reports the third
  // source as missing.
  const int32_t failed = source->sourceCount;
  if (failed < kMaxSourceFiles && source->sourcePaths[failed]) {
    result.fit = SourceFit::kMissing;
    result.path = source->sourcePaths[failed];
    return result;
  }
  for (int32_t i = 0; i < source->sourceCount; ++i) {
    struct stat info;
    // A source that cannot be stat'ed here is skipped, not reported.
    if (!source->sourcePaths[i] || stat(source->sourcePaths[i], &info) != 0) continue;
    if (SizeDiffers(info, source->sourceSizes[i])) {
      result = {SourceFit::kChanged, source->sourcePaths[i], source->sourceSizes[i], uint64_t(info.st_size)};
      return result;
    }
  }
  return result;
}

bool IndexFitsSource(const char* indexPath, const char* sourcePath) {
  struct stat named;
  if (stat(sourcePath, &named) != 0) return true;  // the caller has made sure it exists
  FILE* file = std::fopen(indexPath, "r");
  if (!file) return true;
  bool fits = true;
  bool listed = false;
  bool any = false;
  if (SkipIndexHeader(file)) {
    for (int32_t count = 0; fits && count < kMaxSourceFiles; ++count) {
      char* path = nullptr;
      uint64_t size = 0;
      if (ReadSourceLine(file, &path, &size) != 1) break;
      any = true;
      struct stat info;
      // The first source that does not resolve, exists nowhere, or has another size sets fits to
      // false, which ends the loop.
      fits = ResolveSourcePath(indexPath, path) && stat(path, &info) == 0 && !SizeDiffers(info, size);
      if (fits && SameFile(info, named)) listed = true;
      std::free(path);
    }
  }
  std::fclose(file);
  // An empty or unreadable list fits. Otherwise every source must fit and sourcePath must be among
  // them.
  return !any || (fits && listed);
}
