// Serving when something goes wrong: an engine that is not there, a source that is
// shorter than its index says, a clip destroyed while its worker is in a run. None
// of these may hang (every test has a CTest time limit) or serve a wrong picture
// silently.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "host/frame_output.h"
#include "tests/accuracy/serving_harness.h"

namespace {

constexpr const char* kStream = "avc_prog_closed.264";
// A destructor must not wait for a run to go on: what the bounds below catch is a wait
// without end or a long fixed one. Under the sanitizers, the emulator or a loaded
// machine a prompt destroy has been seen to take 10 s, so the bound is far above that.
constexpr std::chrono::seconds kNoEndlessWait{60};

TEST(ServingFailures, HardwareOnlyEngineIsReportedAtEveryRequest) {
  if (!CorpusHas(kStream)) GTEST_SKIP() << "corpus file missing: " << kStream;
  const std::string index = IndexFor({CorpusPath(kStream)}, "engine1");
  PClip clip = OpenClip(index, {.engine = 1});
  const std::string first = ErrorOfGetFrame(clip, 0);
  if (first.empty()) GTEST_SKIP() << "a hardware decode engine is available on this machine";
  EXPECT_EQ(first, "Pipeline init failed. Specified decode engine not available.");
  EXPECT_EQ(ErrorOfGetFrame(clip, 5), "Pipeline init failed. Specified decode engine not available.");
  // Destroying a clip whose worker ended after a failed Init returns without waiting
  // for anything (the bound only catches a wait without end: the suite runs under
  // sanitizers, an emulator and on loaded machines).
  auto start = std::chrono::steady_clock::now();
  clip = nullptr;
  EXPECT_LT(std::chrono::steady_clock::now() - start, kNoEndlessWait);
}

// Gives the single source of an index file the size `size`, as an index made for the
// file as it is now would.
void RestateSourceSize(const std::string& index, uintmax_t size) {
  std::ifstream in(index, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t line = 0;
  for (int k = 0; k < 3; ++k) line = text.find('\n', line) + 1;
  const size_t end = text.find('\n', line);
  const size_t blank = text.rfind(' ', end);
  text.replace(blank + 1, end - blank - 1, std::to_string(size));
  std::ofstream(index, std::ios::binary) << text;
}

// The source is cut after it was indexed: the index no longer fits and is refused.
// With an index that gives the cut size (the stream ends before its frames do):
// frames whose pictures are gone give a clear error, never a hang or another frame's
// picture; frames before the cut are still served exactly; and the clip keeps working
// after the error.
TEST(ServingFailures, SourceTruncatedAfterIndexing) {
  if (!CorpusHas(kStream)) GTEST_SKIP() << "corpus file missing: " << kStream;
  const std::string copy = WorkFolder() + "/truncated.264";
  ASSERT_EQ(RunCommand("cp '" + CorpusPath(kStream) + "' '" + copy + "'"), 0);
  const std::string index = IndexFor({copy}, "truncated");
  const Reference reference = DecodeReference(copy);
  const std::vector<DisplayEntry> entries = DisplayEntries(index, 2);
  auto expected = [&](int n) { return StampedMd5Of(reference.pictures[size_t(n)], entries[size_t(n)].hintValue); };
  std::filesystem::resize_file(copy, std::filesystem::file_size(copy) * 4 / 10);
  try {
    OpenClip(index, {.fieldop = 2});
    ADD_FAILURE() << "an index of the whole file opened over the cut file";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("has changed since the index file"), std::string::npos) << e.what();
  }
  RestateSourceSize(index, std::filesystem::file_size(copy));

  PClip clip = OpenClip(index, {.fieldop = 2});
  const int frameCount = clip->GetVideoInfo().num_frames;
  ASSERT_EQ(size_t(frameCount), reference.pictures.size());

  EXPECT_EQ(FrameMd5(clip->GetFrame(3, &PluginHost())), expected(3));
  const std::string error = ErrorOfGetFrame(clip, frameCount - 1);
  EXPECT_EQ(error.rfind("Orvanto: ", 0), 0u) << error;
  // Onward requests after the cut fail the same way.
  EXPECT_EQ(FrameMd5(clip->GetFrame(10, &PluginHost())), expected(10));
  int failed = 0;
  for (int n = 11; n < frameCount; ++n) {
    std::string text = ErrorOfGetFrame(clip, n);
    if (!text.empty()) {
      EXPECT_EQ(text.rfind("Orvanto: ", 0), 0u) << text;
      ++failed;
    }
  }
  EXPECT_GT(failed, 0);
  // A request before the cut, after all those errors, is served exactly again.
  EXPECT_EQ(FrameMd5(clip->GetFrame(5, &PluginHost())), expected(5));
}

// A clip destroyed while its worker holds a run open (waiting to deliver the next
// picture after the one served) is gone promptly.
TEST(ServingFailures, DestroyingAClipInTheMiddleOfARunReturnsPromptly) {
  if (!CorpusHas(kStream)) GTEST_SKIP() << "corpus file missing: " << kStream;
  const std::string index = IndexFor({CorpusPath(kStream)}, "destroy");
  for (int target : {0, 12, 30}) {
    PClip clip = OpenClip(index, {.fieldop = 2});
    clip->GetFrame(target, &PluginHost());
    auto start = std::chrono::steady_clock::now();
    clip = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - start, kNoEndlessWait) << "target " << target;
  }
  // And one destroyed before it served anything (the worker may still be in Init).
  auto start = std::chrono::steady_clock::now();
  {
    PClip clip = OpenClip(index, {.fieldop = 2});
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, kNoEndlessWait);
}

// Two encodes of different sizes joined into one stream: the clip has the first one's size.
// Frames of the other size fail with the size error, in whatever order they are asked, and
// every frame of the clip's size is served as it is served alone, before and after.
TEST(ServingFailures, AnotherSizeFailsItsOwnFramesOnly) {
  const std::string folder = WorkFolder();
  const std::string parts[] = {folder + "/size_a.264", folder + "/size_b.264"};
  const char* sizes[] = {"320x240", "320x224"};
  for (int k = 0; k < 2; ++k) {
    const std::string make = std::string("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=") +
                             sizes[k] + ":rate=25 -frames:v 50 -c:v libx264 -g 25 -bf 0 -f h264 '" + parts[k] + "'";
    if (RunCommand(make) != 0) GTEST_SKIP() << "ffmpeg with libx264 is needed: " << make;
  }
  const std::string joined = folder + "/size_joined.264";
  ASSERT_EQ(RunCommand("cat '" + parts[0] + "' '" + parts[1] + "' > '" + joined + "'"), 0);
  const std::string index = IndexFor({joined}, "size_joined");
  PClip alone = OpenClip(index, {.fieldop = 2});
  const std::string frame10 = FrameMd5(alone->GetFrame(10, &PluginHost()));
  const std::string frame20 = FrameMd5(alone->GetFrame(20, &PluginHost()));
  alone = nullptr;

  PClip clip = OpenClip(index, {.fieldop = 2});
  const std::string sizeError = "the picture size changes before frame";
  EXPECT_NE(ErrorOfGetFrame(clip, 75).find(sizeError), std::string::npos);
  EXPECT_EQ(FrameMd5(clip->GetFrame(10, &PluginHost())), frame10);
  EXPECT_NE(ErrorOfGetFrame(clip, 76).find(sizeError), std::string::npos);
  EXPECT_EQ(FrameMd5(clip->GetFrame(20, &PluginHost())), frame20);
}

}  // namespace
