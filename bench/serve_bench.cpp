// Serves a list of frames from an index file through the plug-in, in-process with
// the command-line host's environment, and reports the time spent in GetFrame.
//
//   tessivar-serve-bench [--rss-every K] INDEX.vqi FRAMES.txt MD5S.txt
//
// FRAMES.txt holds one frame number per line, served in that order. MD5S.txt gets
// one line "n md5" per request (hashing is not timed): the MD5 of the Y, U and V
// planes with the low bit of the first 64 luma bytes cleared, where every served
// frame carries its hint stamp, so that it compares with a plain decode hashed the
// same way. Standard output gets "frames N seconds S fps F peak_rss_kb R": R is the peak
// resident set of the process (getrusage). With --rss-every K, a line "rss I KB" comes
// before it after every K requests: I requests served, KB the resident set then.
extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "host/frame_output.h"
#include "host/plugin_library.h"
#include "host/script_environment.h"
#include "platform/avisynth/avisynth_interface.h"

namespace {

constexpr int kStampBytes = 64;

std::string MaskedFrameMd5(const PVideoFrame& frame) {
  AVMD5* md5 = av_md5_alloc();
  if (!md5) return std::string();
  av_md5_init(md5);
  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    const BYTE* row = frame->GetReadPtr(plane);
    const int width = frame->GetRowSize(plane);
    for (int y = 0; y < frame->GetHeight(plane); ++y, row += frame->GetPitch(plane)) {
      if (plane == PLANAR_Y && y == 0) {
        uint8_t head[kStampBytes];
        const int masked = std::min(width, kStampBytes);
        for (int k = 0; k < masked; ++k) head[k] = row[k] & 0xFE;
        av_md5_update(md5, head, static_cast<size_t>(masked));
        av_md5_update(md5, row + masked, static_cast<size_t>(width - masked));
      } else {
        av_md5_update(md5, row, static_cast<size_t>(width));
      }
    }
  }
  uint8_t digest[16];
  av_md5_final(md5, digest);
  av_free(md5);
  return Md5Hex(digest);
}

long ResidentKb() {
  long pages = 0, resident = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return -1;
  const int read = std::fscanf(statm, "%ld %ld", &pages, &resident);
  std::fclose(statm);
  return read == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

long PeakResidentKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  long rssEvery = 0;
  if (argc == 6 && std::string(argv[1]) == "--rss-every") {
    rssEvery = std::atol(argv[2]);
    argv += 2;
    argc -= 2;
  }
  if (argc != 4 || rssEvery < 0) {
    std::fprintf(stderr, "usage: %s [--rss-every K] INDEX.vqi FRAMES.txt MD5S.txt\n", argv[0]);
    return 2;
  }
  std::vector<int> frames;
  {
    std::ifstream list(argv[2]);
    for (int n; list >> n;) frames.push_back(n);
  }
  HostEnvironment env;
  PluginLibrary plugin;
  std::string error;
  if (!plugin.Load(DefaultPluginPath(), &env, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // Each digest is written as it comes, so that the resident set is the plug-in's alone.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(argv[3], "w"), std::fclose);
  if (!out) return 1;
  size_t served = 0;
  double seconds = 0;
  try {
    const AVSValue args[2] = {AVSValue(argv[1]), AVSValue(true)};
    const char* names[2] = {"vqi", "silent"};
    PClip clip = env.Invoke("Orvanto", AVSValue(args, 2), names).AsClip();
    for (int n : frames) {
      auto start = std::chrono::steady_clock::now();
      PVideoFrame frame = clip->GetFrame(n, &env);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::fprintf(out.get(), "%d %s\n", n, MaskedFrameMd5(frame).c_str());
      if (rssEvery > 0 && ++served % static_cast<size_t>(rssEvery) == 0)
        std::printf("rss %zu %ld\n", served, ResidentKb());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("frames %zu seconds %.3f fps %.2f peak_rss_kb %ld\n", frames.size(), seconds, frames.size() / seconds,
              PeakResidentKb());
  return 0;
}
