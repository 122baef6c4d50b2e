// Orvanto called the way a script calls it: the built plug-in is copied into a
// scratch folder (with a stand-in for the software engine library, and a
// stand-in indexer where a test needs one), loaded with dlopen by the host code
// and invoked with named arguments.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host/plugin_library.h"
#include "host/script_environment.h"

namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes. It serves the indexer's argument log and captured standard error,
// and both are compared whole.
std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// Opens in binary mode and truncates any earlier content. Relative names resolve against the
// current directory, which SetUp moves into the work folder.
void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
}

// The defaults describe an index that opens: 320 x 240, no crop, order 0, ten frames and an IDR
// line. Each test changes one field to provoke one refusal.
struct IndexShape {
  int width = 320;
  int height = 240;
  std::string clip = "0 0 0 0";
  int order = 0;
  int frames = 10;
  bool withGop = true;
  std::string magic = "VQAVCIndexFileJX14";
};

// An AVC index over one (dummy) elementary-stream source file.
std::string AvcIndex(const fs::path& source, const IndexShape& shape = {}) {
  // Layout written: the magic line, a free text line, a blank line, the source path with the
  // number 1000, a blank line, then one STREAM block. SetUp writes exactly 1000 bytes to the
  // source.
  std::ostringstream text;
  text << shape.magic << "\nwritten by the test\n\n" << source.string() << " 1000\n\n";
  text << "STREAM 0\nSIZ " << shape.width << " x " << shape.height << "\nFPS 30000 / 1001\nCLIP " << shape.clip
       << "\nORDER " << shape.order << "\nSPS 0\nPPS 20\n";
  // Dropping this IDR line is what makes the plug-in answer "No GOPs found."
  if (shape.withGop) text << "IDR 40\n";
  // One FRM line per frame, numbered k. Only the first line carries 7 in its second field; every
  // later one carries 5. With frames = 0 no FRM line is written, which the plug-in refuses as
  // listing no frames.
  for (int k = 0; k < shape.frames; ++k) text << "FRM " << (k ? 5 : 7) << " " << k << " 255 0\n";
  return text.str();
}

// The result of one call: an error text, or a clip and its VideoInfo read right after creation.
struct Outcome {
  std::string error;  // empty on success
  PClip clip;
  VideoInfo vi{};
};

// Each test gets its own folder, named after the test and the process id. The folder holds a copy
// of the plug-in, the engine library beside it, and a work folder that is the current directory
// for the whole test.
class OrvantoScript : public testing::Test {
 protected:
  void SetUp() override {
    const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    folder_ = fs::path(testing::TempDir()) / ("orvanto_" + name + "_" + std::to_string(getpid()));
    // Clears anything left from an earlier run with the same name and pid before rebuilding the
    // folder.
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "work");
    // The plug-in must sit beside ENGINE_FILE_NAME. MissingSoftwareEngineLibrary deletes that copy
    // and gets "cannot load".
    fs::copy_file(TESSIVAR_PLUGIN, folder_ / "libtessivar.so");
    // Any loadable library stands in for the software engine: the clip only
    // checks that it loads.
    fs::copy_file(STAND_IN_LIBRARY, folder_ / ENGINE_FILE_NAME);
    // Saved so TearDown can leave the folder before deleting it. Otherwise the process would be
    // left in a removed directory.
    oldDirectory_ = fs::current_path();
    fs::current_path(folder_ / "work");  // where Marlquin.def is looked for
    // Every index AvcIndex writes names this file. IndexFilesThatCannotBeUsed deletes it to test
    // the missing-source message.
    source_ = folder_ / "work" / "stream.264";
    WriteFile(source_, std::string(1000, '\0'));
    std::string error;
    // A failed load ends the test here, so no test body runs against an empty environment.
    ASSERT_TRUE(library_.Load((folder_ / "libtessivar.so").string(), &env_, &error)) << error;
  }

  void TearDown() override {
    fs::current_path(oldDirectory_);
    fs::remove_all(folder_);
  }

  // Splits the pairs into two parallel arrays, so names[i] labels values[i]. It then invokes
  // "Orvanto" through the environment by name. A HostScriptError becomes the error text. Both
  // arrays live until Invoke returns.
  Outcome Call(const std::vector<std::pair<const char*, AVSValue>>& arguments) {
    std::vector<AVSValue> values;
    std::vector<const char*> names;
    for (const auto& [name, value] : arguments) {
      names.push_back(name);
      values.push_back(value);
    }
    Outcome outcome;
    try {
      const AVSValue result =
          env_.Invoke("Orvanto", AVSValue(values.data(), static_cast<int>(values.size())), names.data());
      outcome.clip = result.AsClip();
      // A result that is not a clip still counts as an error, so tests that assert an empty error
      // fail.
      if (!outcome.clip) return {"(no clip returned)", PClip(), VideoInfo{}};
      outcome.vi = outcome.clip->GetVideoInfo();
    } catch (const HostScriptError& e) {
      outcome.error = e.what();
    }
    return outcome;
  }

  // An empty string means the call returned a clip.
  std::string CallError(const std::vector<std::pair<const char*, AVSValue>>& arguments) {
    return Call(arguments).error;
  }

  // Always writes into the work folder and replaces any file of that name.
  // CropsOutOfRangeAreRefused rewrites "crop.vqi" for each case.
  fs::path WriteIndex(const std::string& name, const IndexShape& shape = {}) {
    const fs::path path = folder_ / "work" / name;
    WriteFile(path, AvcIndex(source_, shape));
    return path;
  }

  // A stand-in indexer: records its arguments, one a line, then writes the index
  // prepared beside it at the path given after -o.
  void InstallIndexer(bool writesIndex = true) {
    // The prepared index says 176 x 144, unlike the 320 x 240 default. A clip of that size proves
    // it came from the file the indexer wrote.
    const fs::path prepared = folder_ / "prepared.vqi";
    WriteFile(prepared, AvcIndex(source_, IndexShape{.width = 176, .height = 144}));
    // The script prints $0 and then each argument on a line of its own. It overwrites the log on
    // each start, so the log holds only the last run.
    std::ostringstream script;
    script << "#!/bin/sh\n"
           << "log=\"" << (folder_ / "halvern.log").string() << "\"\n"
           << "printf '%s\\n' \"$0\" \"$@\" > \"$log\"\n";
    // Copies only when the third argument is -o, to the fourth argument. With the arguments "-i
    // source -o index -a", $4 is the index path. When writesIndex is false the script exits 0 and
    // writes no index, and the plug-in then cannot open one.
    if (writesIndex) script << "[ \"$3\" = -o ] && cp \"" << prepared.string() << "\" \"$4\"\n";
    script << "exit 0\n";
    InstallIndexerScript(script.str());
  }

  // The indexer goes in folder_, beside the plug-in, under the name "halvern". Until this runs
  // there is none, and a source without an index gives "cannot start Halvern".
  void InstallIndexerScript(const std::string& script) {
    const fs::path indexer = folder_ / "halvern";
    WriteFile(indexer, script);
    // Sets the permissions to read, write and execute for the owner only, so the plug-in can start
    // the script.
    fs::permissions(indexer, fs::perms::owner_all);
  }

  fs::path folder_;
  fs::path oldDirectory_;
  fs::path source_;
  PluginLibrary library_;  // outlives the environment
  HostEnvironment env_;
};

// Runs `action` with standard error sent to a file; returns what was written.
template <typename Action>
std::string CaptureStandardError(Action action) {
  // Flushes first so text already buffered goes to the real standard error and not into the
  // capture.
  std::fflush(stderr);
  const std::string path = testing::TempDir() + "stderr_" + std::to_string(getpid());
  // Keeps the original descriptor 2 so it can be restored after the action.
  const int saved = dup(2);
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // From here anything written to descriptor 2 lands in the file. That includes writes by this
  // process and by child processes that inherit it.
  dup2(file, 2);
  close(file);
  action();
  // Flushes again before restoring, so stdio text buffered during the action still reaches the
  // file.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  const std::string text = ReadFile(path);
  std::remove(path.c_str());
  return text;
}

// Whether `text` is `pattern`, where each "*" of the pattern stands for any text.
bool MatchesPattern(const std::string& text, const std::string& pattern) {
  // Recursion splits the pattern at its first star. Example: text "ab-x-c" with pattern "ab*c".
  // The prefix "ab" matches, the rest is "c", and suffixes from index 2 onward are tried until "c"
  // equals "c".
  const size_t star = pattern.find('*');
  if (star == std::string::npos) return text == pattern;
  if (text.compare(0, star, pattern, 0, star) != 0) return false;
  const std::string rest = pattern.substr(star + 1);
  // The loop starts after the matched prefix and runs up to text.size() inclusive, so a trailing
  // star also matches empty text.
  for (size_t from = star; from <= text.size(); ++from)
    if (MatchesPattern(text.substr(from), rest)) return true;
  return false;
}

// The default index yields 320 x 240 YV12 at 30000/1001 with ten frames. With ORDER 0,
// GetParity(0) is true.
TEST_F(OrvantoScript, ReadsAnIndexAndReportsTheClip) {
  const fs::path index = WriteIndex("clip.vqi");
  Outcome outcome = Call({{"vqi", AVSValue(index.c_str())}});
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.vi.width, 320);
  EXPECT_EQ(outcome.vi.height, 240);
  EXPECT_EQ(outcome.vi.pixel_type, VideoInfo::CS_YV12);
  EXPECT_EQ(outcome.vi.fps_numerator, 30000u);
  EXPECT_EQ(outcome.vi.fps_denominator, 1001u);
  EXPECT_EQ(outcome.vi.num_frames, 10);
  EXPECT_FALSE(outcome.vi.IsFieldBased());
  EXPECT_FALSE(outcome.vi.HasAudio());
  EXPECT_TRUE(outcome.clip->GetParity(0));

  // The same index called again: i420 turns the pixel type to I420, and engine 2 is accepted.
  outcome = Call({{"vqi", AVSValue(index.c_str())}, {"i420", AVSValue(true)}, {"engine", AVSValue(2)}});
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.vi.pixel_type, VideoInfo::CS_I420);
}

// Crop "8 8 4 4" on 1920 x 1088 gives 1920-8-8 = 1904 wide and 1088-4-4 = 1080 high. The first two
// crop values trim the width and the last two trim the height.
TEST_F(OrvantoScript, CropOrderAndOddSizes) {
  IndexShape shape;
  shape.width = 1920;
  shape.height = 1088;
  shape.clip = "8 8 4 4";
  shape.order = 2;
  Outcome outcome = Call({{"vqi", AVSValue(WriteIndex("crop.vqi", shape).c_str())}});
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.vi.width, 1904);
  EXPECT_EQ(outcome.vi.height, 1080);
  // ORDER 2 makes parity false at frame 0 and at frame 7 alike.
  EXPECT_FALSE(outcome.clip->GetParity(0));
  EXPECT_FALSE(outcome.clip->GetParity(7));
}

// Crops that leave an odd, empty or negative picture, that grow it beyond the coded
// size, or whose sum leaves the int32 range.
TEST_F(OrvantoScript, CropsOutOfRangeAreRefused) {
  // Each case lists the coded size, the crop and the size the message must print. Traces: 1920-1 =
  // 1919 is odd. 1920-1000-1000 = -80. 240+2 = 242 exceeds the coded height. 240+2147483648 =
  // 2147483888. 320-2*2147483647 = -4294966974. 2147483646+2 = 2147483648. Some printed sizes
  // exceed the int32 range, so the message carries the true sum.
  const struct {
    int width, height;
    const char* clip;
    const char* size;
  } cases[] = {
      {1920, 1088, "1 0 0 0", "1919 x 1088"},
      {1920, 1088, "1000 1000 0 0", "-80 x 1088"},
      {320, 240, "0 0 0 -2", "320 x 242"},
      {320, 240, "-2 0 0 0", "322 x 240"},
      {320, 240, "0 0 0 -2147483648", "320 x 2147483888"},
      {320, 240, "2147483647 2147483647 0 0", "-4294966974 x 240"},
      {320, 240, "0 0 2147483647 2147483647", "320 x -4294967054"},
      {2147483646, 240, "-2 0 0 0", "2147483648 x 240"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clip);
    IndexShape shape;
    shape.width = c.width;
    shape.height = c.height;
    shape.clip = c.clip;
    EXPECT_EQ(CallError({{"vqi", AVSValue(WriteIndex("crop.vqi", shape).c_str())}}),
              std::string("Orvanto: The index gives an unusable picture size of ") + c.size + ".");
  }
}

// Calls the clip's virtual functions through raw table slots, as a separately compiled host would.
// The slot indexes fix the order the plug-in's clip class must keep. Moving a virtual function
// breaks these checks.
TEST_F(OrvantoScript, TheHostCallsTheClipByRawSlot) {
  Outcome outcome = Call({{"vqi", AVSValue(WriteIndex("clip.vqi").c_str())}});
  ASSERT_EQ(outcome.error, "");
  IClip* clip = outcome.clip.get();
  // With GCC and Clang on dlopen platforms, the first word of a polymorphic object points at its
  // virtual table.
  void** vtable = *reinterpret_cast<void***>(clip);
  EXPECT_EQ(reinterpret_cast<int (*)(void*)>(vtable[0])(clip), 2);
  EXPECT_TRUE(reinterpret_cast<bool (*)(void*, int)>(vtable[2])(clip, 3));
  // Slot 4 returns nothing; these calls only have to return without harm.
  reinterpret_cast<void (*)(void*, int, int)>(vtable[4])(clip, 509, 0);
  reinterpret_cast<void (*)(void*, int, int)>(vtable[4])(clip, 514, 1);
  // Slot 5 must return the same VideoInfo object that GetVideoInfo returns, not a separate copy.
  const VideoInfo* vi = reinterpret_cast<const VideoInfo* (*)(void*)>(vtable[5])(clip);
  EXPECT_EQ(vi->width, 320);
  EXPECT_EQ(vi, &clip->GetVideoInfo());
}

TEST_F(OrvantoScript, EngineAndDeinterlaceChecks) {
  const fs::path index = WriteIndex("clip.vqi");
  // Of the values tried, engine 2 passes while 3 and -1 are refused. For deinterlace, 1 is refused
  // and -1 passes.
  EXPECT_EQ(CallError({{"vqi", AVSValue(index.c_str())}, {"engine", AVSValue(3)}}),
            "Invalid engine parameter in script!");
  EXPECT_EQ(CallError({{"vqi", AVSValue(index.c_str())}, {"engine", AVSValue(-1)}}),
            "Invalid engine parameter in script!");
  EXPECT_EQ(CallError({{"vqi", AVSValue(index.c_str())}, {"engine", AVSValue(2)}}), "");
  EXPECT_EQ(CallError({{"vqi", AVSValue(index.c_str())}, {"deinterlace", AVSValue(1)}}),
            "Orvanto: Deinterlacing not yet supported.");
  EXPECT_EQ(CallError({{"vqi", AVSValue(index.c_str())}, {"deinterlace", AVSValue(-1)}}), "");
}

TEST_F(OrvantoScript, DefaultsFileMergesWithTheScript) {
  const fs::path index = WriteIndex("from file.vqi");
  // Marlquin.def is read from the current directory, the work folder. It supplies the index path,
  // engine 3 and i420.
  WriteFile("Marlquin.def", "# defaults\nvqi=\"" + index.string() + "\"\nengine=3\ni420=true\n");
  // The path and i420 from the file; the file's engine 3 is overridden.
  Outcome outcome = Call({{"engine", AVSValue(2)}});
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.vi.pixel_type, VideoInfo::CS_I420);
  // With no script arguments the file's engine 3 stands and is refused.
  EXPECT_EQ(CallError({}), "Invalid engine parameter in script!");
  // A script argument of the wrong type does not override.
  EXPECT_EQ(Call({{"engine", AVSValue(2)}, {"i420", AVSValue(false)}}).vi.pixel_type, VideoInfo::CS_YV12);

  // True with a capital T is false.
  WriteFile("Marlquin.def", "vqi=\"" + index.string() + "\"\ni420=True\n");
  EXPECT_EQ(Call({}).vi.pixel_type, VideoInfo::CS_YV12);
  // An unquoted path is no path.
  WriteFile("Marlquin.def", "vqi=" + index.string() + "\n");
  EXPECT_EQ(CallError({}), "Orvanto: Cannot open index file!");
}

TEST_F(OrvantoScript, EmptyOrUnreadableDefaultsFile) {
  // An empty defaults file and a directory of the same name both leave the index path unset.
  WriteFile("Marlquin.def", "");
  EXPECT_EQ(CallError({}), "Orvanto: Cannot open index file!");
  fs::remove("Marlquin.def");
  fs::create_directory("Marlquin.def");  // cannot be read as a file
  EXPECT_EQ(CallError({}), "Orvanto: Cannot open index file!");
  const fs::path index = WriteIndex("clip.vqi");
  // A script argument still opens the clip while the unreadable defaults entry remains.
  EXPECT_EQ(CallError({{"vqi", AVSValue(index.c_str())}}), "");
}

TEST_F(OrvantoScript, IndexFilesThatCannotBeUsed) {
  // The checks give distinct messages. A missing file cannot be opened. An empty file, arbitrary
  // bytes, or only newlines is invalid. A file starting with "VQA" but not the full magic is "not
  // a VQ project file".
  EXPECT_EQ(CallError({{"vqi", AVSValue((folder_ / "missing.vqi").c_str())}}), "Orvanto: Cannot open index file!");
  WriteFile("empty.vqi", "");
  EXPECT_EQ(CallError({{"vqi", AVSValue("empty.vqi")}}), "Orvanto: Invalid index file!");
  WriteFile("binary.vqi", std::string("\x7f\x45\x4c\x46\x02\x01\x01\x00\xff\xfe", 10) + std::string(3000, '\0'));
  EXPECT_EQ(CallError({{"vqi", AVSValue("binary.vqi")}}), "Orvanto: Invalid index file!");
  WriteFile("almost.vqi", std::string("VQA\0\xff\xfe\n", 7) + std::string(3000, '\xff'));
  EXPECT_EQ(CallError({{"vqi", AVSValue("almost.vqi")}}), "Orvanto: The input file is not a VQ project file.");
  WriteFile("newline.vqi", "\n\n\n");
  EXPECT_EQ(CallError({{"vqi", AVSValue("newline.vqi")}}), "Orvanto: Invalid index file!");

  IndexShape shape;
  shape.magic = "VQAVCIndexFileJX13";
  // An index whose magic differs only at its end gets the mismatch message. rfind at position 0
  // checks just its prefix.
  EXPECT_EQ(CallError({{"vqi", AVSValue(WriteIndex("old.vqi", shape).c_str())}}).rfind(
                "Orvanto: Cobrisk/Marlquin mismatch. You are picking up\na version of Marlquin", 0),
            0u);
  shape = IndexShape();
  shape.withGop = false;
  EXPECT_EQ(CallError({{"vqi", AVSValue(WriteIndex("nogop.vqi", shape).c_str())}}), "Orvanto: No GOPs found.");
  shape = IndexShape();
  shape.frames = 0;
  EXPECT_EQ(CallError({{"vqi", AVSValue(WriteIndex("noframes.vqi", shape).c_str())}}),
            "Orvanto: The index file lists no frames.");
  // With the listed source deleted, the message names both the source path and the index path.
  fs::remove(source_);
  const fs::path nosource = WriteIndex("nosource.vqi");
  EXPECT_EQ(CallError({{"vqi", AVSValue(nosource.c_str())}}),
            "Orvanto: Could not open the input file " + source_.string() + ", which the index file " +
                nosource.string() + " lists.");
}

// No indexer is installed here. A name taken as a source to index would fail with "cannot start
// Halvern", so each empty error shows the file was read as an index.
TEST_F(OrvantoScript, PathsThatNameTheIndexDirectly) {
  // Upper-case extension: taken as the index file (file names keep their case).
  WriteFile("CLIP.VQI", AvcIndex(source_));
  EXPECT_EQ(CallError({{"vqi", AVSValue("CLIP.VQI")}}), "");
  // An extension that only begins with vqi counts too.
  WriteFile("clip.vqix", AvcIndex(source_));
  EXPECT_EQ(CallError({{"vqi", AVSValue("clip.vqix")}}), "");
  // No dot at all: opened unchanged.
  WriteFile("indexfile", AvcIndex(source_));
  EXPECT_EQ(CallError({{"vqi", AVSValue("indexfile")}}), "");
  // A source whose index exists: no indexer is started (there is none here).
  WriteFile(source_.string() + ".vqi", AvcIndex(source_));
  EXPECT_EQ(CallError({{"vqi", AVSValue(source_.c_str())}}), "");
}

TEST_F(OrvantoScript, AbsurdlyLongPathsAreRefused) {
  // A 5005-character path is refused against the 1023 limit.
  const std::string longPath = "/" + std::string(5000, 'a') + ".vqi";
  EXPECT_EQ(CallError({{"vqi", AVSValue(longPath.c_str())}}), "Orvanto: The path is too long (more than 1023 characters).");
  // 1 + 1018 + 4 = 1023 characters. Appending ".vqi" for the index would make 1027, so a source
  // may have at most 1019.
  const std::string limit = "/" + std::string(1018, 'b') + ".264";  // 1023: the index path would be 1027
  EXPECT_EQ(CallError({{"vqi", AVSValue(limit.c_str())}}), "Orvanto: The path is too long (more than 1019 characters).");
  // Within the buffer but too long for the indexer's command line.
  InstallIndexer();
  // The path is over 600 characters. With the indexer path, the flags, the source and its index
  // path on one command line, the total passes 1023.
  const fs::path folders = folder_ / std::string(200, 'c') / std::string(200, 'c') / std::string(200, 'c');
  fs::create_directories(folders);
  const std::string deep = (folders / "clip.264").string();
  WriteFile(deep, "x");
  EXPECT_EQ(CallError({{"vqi", AVSValue(deep.c_str())}}),
            "Orvanto: The indexer command line would be longer than 1023 characters.");
  // No log means the refusal came before the indexer was started.
  EXPECT_FALSE(fs::exists(folder_ / "halvern.log"));
}

TEST_F(OrvantoScript, MissingSoftwareEngineLibrary) {
  // Even a valid index fails once the library beside the plug-in is gone, and the message names
  // that library's file.
  fs::remove(folder_ / ENGINE_FILE_NAME);
  EXPECT_EQ(CallError({{"vqi", AVSValue(WriteIndex("clip.vqi").c_str())}}),
            std::string("Orvanto: cannot load ") + ENGINE_FILE_NAME);
}

TEST_F(OrvantoScript, SourceWithoutIndexStartsTheIndexer) {
  InstallIndexer();
  // The space in the file name checks that the path reaches the indexer as one argument. The log
  // shows it on a single line.
  const fs::path source = folder_ / "work" / "My Clip.264";
  WriteFile(source, "x");
  Outcome outcome;
  const std::string notice = CaptureStandardError([&] { outcome = Call({{"vqi", AVSValue(source.c_str())}}); });
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.vi.width, 176);  // from the index the indexer wrote
  EXPECT_EQ(outcome.vi.height, 144);
  const std::string indexPath = source.string() + ".vqi";
  EXPECT_EQ(ReadFile(folder_ / "halvern.log"),
            (folder_ / "halvern").string() + "\n-i\n" + source.string() + "\n-o\n" + indexPath + "\n-a\n");
  // Without silent, a notice goes to standard error while the indexer runs.
  EXPECT_NE(notice.find("Generating index file for your stream... Please wait patiently"), std::string::npos);
  EXPECT_NE(notice.find("Tessivar"), std::string::npos);

  // Silent: the same run without the notice.
  fs::remove(indexPath);
  // The index was removed first, so this call starts the indexer again.
  const std::string quiet = CaptureStandardError(
      [&] { outcome = Call({{"vqi", AVSValue(source.c_str())}, {"silent", AVSValue(true)}}); });
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(quiet.find("Generating index file"), std::string::npos);
}

TEST_F(OrvantoScript, IndexerThatWritesNothingOrIsMissing) {
  // Before any script is installed there is nothing to start.
  EXPECT_EQ(CallError({{"vqi", AVSValue(source_.c_str())}, {"silent", AVSValue(true)}}),
            "Orvanto: cannot start Halvern");
  // An indexer that exits 0 without writing leaves no index to open. The log shows it did run.
  InstallIndexer(false);
  EXPECT_EQ(CallError({{"vqi", AVSValue(source_.c_str())}, {"silent", AVSValue(true)}}),
            "Orvanto: Cannot open index file!");
  EXPECT_TRUE(fs::exists(folder_ / "halvern.log"));
  // A path containing a double quote is refused before any start.
  const std::string quoted = (folder_ / "work" / "a\"b.264").string();
  WriteFile(quoted, "x");
  EXPECT_EQ(CallError({{"vqi", AVSValue(quoted.c_str())}, {"silent", AVSValue(true)}}),
            "Orvanto: cannot start Halvern for a path with a double quote or a trailing backslash.");
}

// An indexer that fails gives one script error that says how it ended and quotes its
// last line; nothing it prints reaches the host's standard output or error, whether
// it fails or not.
TEST_F(OrvantoScript, IndexerThatFailsGivesOneLineSayingWhy) {
  // Only the "chatty success" case uses this prepared index; it copies it to $4.
  const std::string prepared = (folder_ / "prepared.vqi").string();
  WriteFile(prepared, AvcIndex(source_, IndexShape{.width = 176, .height = 144}));
  const struct {
    const char* name;
    std::string script;
    // The expected error texts show the reported last line can come from standard output
    // ("indexing...") or from standard error. A failure with no output ends in a period, and a
    // kill is reported as a signal.
    const char* error;  // the whole text, where "*" stands for any text; empty: the clip opens
  } cases[] = {
      {"traceback",
       "#!/bin/sh\necho 'Traceback (most recent call last):' >&2\necho '  File \"halvern\", line 19' >&2\n"
       "echo \"ModuleNotFoundError: No module named 'halvern_mkv'\" >&2\nexit 1\n",
       "Orvanto: Halvern failed (exit status 1): ModuleNotFoundError: No module named 'halvern_mkv'"},
      // The quotes around the name follow the locale.
      {"interpreter missing", "#!/usr/bin/env tessivar-no-such-interpreter\n",
       "Orvanto: Halvern failed (exit status 127): /usr/bin/env: *tessivar-no-such-interpreter*: No such file or "
       "directory"},
      {"killed", "#!/bin/sh\necho 'indexing...'\nkill -9 $$\n", "Orvanto: Halvern failed (signal 9): indexing..."},
      {"silent failure", "#!/bin/sh\nexit 3\n", "Orvanto: Halvern failed (exit status 3)."},
      {"chatty success",
       "#!/bin/sh\necho 'progress on standard output'\necho 'warning on standard error' >&2\ncp \"" + prepared +
           "\" \"$4\"\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the script and removes any index, so the indexer runs every time.
    InstallIndexerScript(c.script);
    fs::remove(source_.string() + ".vqi");
    Outcome outcome;
    // Standard output is captured through gtest and standard error through CaptureStandardError.
    // Both must stay empty for every case, including a success.
    testing::internal::CaptureStdout();
    const std::string printed = CaptureStandardError(
        [&] { outcome = Call({{"vqi", AVSValue(source_.c_str())}, {"silent", AVSValue(true)}}); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(MatchesPattern(outcome.error, c.error)) << outcome.error;
  }
}

TEST_F(OrvantoScript, ManyClipsLiveAndDieIndependently) {
  const fs::path index = WriteIndex("clip.vqi");
  std::vector<PClip> clips;
  for (int i = 0; i < 4; ++i) {
    // Four clips come from one index, with fieldop 0, 1, 2 and 0.
    Outcome outcome = Call({{"vqi", AVSValue(index.c_str())}, {"fieldop", AVSValue(i % 3)}});
    ASSERT_EQ(outcome.error, "");
    clips.push_back(outcome.clip);
  }
  // Destroying the second clip while the others live must leave the third, now at index 1, still
  // reporting its width.
  clips.erase(clips.begin() + 1);
  EXPECT_EQ(clips[1]->GetVideoInfo().width, 320);
  clips.clear();
}

}  // namespace
