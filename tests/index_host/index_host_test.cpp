// Index files of each kind read through the plug-in by the command-line host: the
// clip's properties, and the script error for each reader result.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

// Exit code and both captured streams of one host run; status stays -1 when the shell did not exit
// normally, for example when it was killed by a signal.
struct HostResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Binary mode keeps line endings as the host wrote them, so the error tests can compare standard
// error byte for byte.
std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class IndexHostTest : public ::testing::Test {
 protected:
  // Each test gets a fresh folder from mkdtemp, which fills in the XXXXXX of the pattern in place,
  // and a 4096-byte source file of zero bytes that every index from WriteIndex lists.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessivar-index-host-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    WriteFile("video.bin", std::string(4096, '\0'));
  }
  // An error from removal is ignored, so cleanup cannot fail a test whose checks already ran.
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string WriteFile(const std::string& name, const std::string& content) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is handed to the host.
    std::ofstream((dir_ / name), std::ios::binary) << content;
    return (dir_ / name).string();
  }

  // An index file: magic, free lines, the one source file, then the keyword lines.
  std::string WriteIndex(const std::string& name, const std::string& magic, const std::string& body) {
    // The size 4096 after the source path matches the size of video.bin written in SetUp.
    return WriteFile(name, magic + "\nfree\nfree\n" + (dir_ / "video.bin").string() + " 4096\n\n" + body);
  }

  // Runs the host in the test folder (no defaults file there) with the software engine.
  HostResult RunHost(const std::string& indexPath, const std::string& options) {
    // Each run overwrites the previous run's output files, which are read back only after system
    // returns.
    const std::filesystem::path outPath = dir_ / "host.out";
    const std::filesystem::path errPath = dir_ / "host.err";
    // The host's own time limit, well inside the test's, turns a hang into a failure.
    const std::string command = "cd '" + dir_.string() + "' && timeout -k 5 240 " TESSIVAR_TEST_LAUNCHER "'" TESSIVAR_HOST_PROGRAM "' --plugin '" TESSIVAR_PLUGIN
                                "' --engine 2 --silent true --vqi '" + indexPath + "' " + options + " >'" +
                                outPath.string() + "' 2>'" + errPath.string() + "'";
    HostResult result;
    // system returns a wait status; WIFEXITED and WEXITSTATUS turn it into the shell's exit code,
    // which is the code of timeout and so of the host, and a timed-out run exits nonzero.
    const int raw = system(command.c_str());
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = ReadWhole(outPath);
    result.err = ReadWhole(errPath);
    return result;
  }

  // The "key: value" lines the host prints for a clip.
  static std::map<std::string, std::string> Properties(const std::string& out) {
    // Only the first ": " on a line splits it, so a value may itself contain ": "; lines without
    // one are skipped and a repeated key keeps its last value. For example, "frame rate:
    // 24000/1001" gives the key "frame rate".
    std::map<std::string, std::string> properties;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      const size_t colon = line.find(": ");
      if (colon != std::string::npos) properties[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return properties;
  }

  std::filesystem::path dir_;
};

// Each case writes clip.vqi, runs the host, and checks only the listed properties; other printed
// lines are ignored.
TEST_F(IndexHostTest, ClipPropertiesOfEachIndexKind) {
  struct Case {
    std::string name;
    std::string magic;
    std::string body;
    std::string options;
    std::map<std::string, std::string> expected;
  };
  // The expected frame counts follow from these lines: ten AVC lines give 10 frames, ten MPEG-2
  // lines give 8 under force film, and four VC-1 lines give 8.
  std::string avcFrames, mpegFrames, vc1Frames;
  for (int i = 0; i < 10; ++i) avcFrames += "FRM " + std::string(i == 0 ? "2" : "0") + " " + std::to_string(i) + " 3 0\n";
  for (int i = 0; i < 10; ++i) mpegFrames += std::string("FRM ") + (i == 0 ? "I" : "P") + " 0 0 0 1\n";
  for (int i = 0; i < 4; ++i) vc1Frames += "FRM 0 0 1\n";
  // Cropping: CLIP 8 8 4 4 on 1920 x 1088 gives 1920-8-8 = 1904 by 1088-4-4 = 1080, and CLIP 0 0 0
  // 16 on 320 x 240 gives 320 by 240-16 = 224. So the first two CLIP numbers take from the width
  // and the last two from the height.
  const Case cases[] = {
      {"AVC, crop, one frame per coded frame", "VQAVCIndexFileJX14",
       "STREAM 0\nSIZ 1920 x 1088\nCLIP 8 8 4 4\nFPS 30000 / 1001\nORDER 1\nSPS 0\nPPS 10\nIDR 0\n" + avcFrames,
       "--fieldop 2 --i420 false",
       {{"width", "1904"},
        {"height", "1080"},
        {"pixel type", "YV12"},
        {"frames", "10"},
        {"parity", "top field first"}}},
      {"MPEG-2, force film", "VQMPGIndexFileJX14",
       "STREAM 0\nSIZ 720 x 480\nCLIP 0 0 0 0\nFPS 30000 / 1001\nORDER 2\nSEQ 0\nGOP 1 0\n" + mpegFrames,
       "--fieldop 1 --i420 true",
       {{"width", "720"},
        {"height", "480"},
        {"pixel type", "I420"},
        {"frames", "8"},  // the third and the eighth frame are dropped
        {"parity", "bottom field first"}}},
      {"VC-1, repeat counts", "VQVC1IndexFileJX14",
       "STREAM 0\nSIZ 320 x 240\nCLIP 0 0 0 16\nFPS 25 / 1\nSEQ 0 0 0 0 1u\nENTRY 0 1\n" + vc1Frames, "--fieldop 0",
       {{"width", "320"},
        {"height", "224"},
        {"pixel type", "YV12"},
        {"frames", "8"},
        {"parity", "top field first"}}},
  };
  for (const Case& c : cases) {
    // Every case shares one test and one index name, so the trace tags each failure with the case
    // that caused it.
    SCOPED_TRACE(c.name);
    // WriteFile truncates clip.vqi, so no case sees the previous case's body.
    const std::string index = WriteIndex("clip.vqi", c.magic, c.body);
    const HostResult result = RunHost(index, c.options);
    // The host's standard error is printed with the failure, and the test stops at the first case
    // that does not exit with 0.
    ASSERT_EQ(result.status, 0) << result.err;
    const auto properties = Properties(result.out);
    for (const auto& [key, value] : c.expected) {
      // Checking presence first keeps at() from throwing when the host omitted a key.
      ASSERT_TRUE(properties.count(key)) << key << " missing in:\n" << result.out;
      EXPECT_EQ(properties.at(key), value) << key;
    }
  }
}

// The same index runs twice: force film (--fieldop 1) turns 30000/1001 into 24000/1001, four
// fifths of it, while --fieldop 2 keeps the index's rate.
TEST_F(IndexHostTest, FrameRateUnderForceFilm) {
  const std::string index = WriteIndex("rate.vqi", "VQMPGIndexFileJX14",
                                       "SIZ 720 x 480\nFPS 30000 / 1001\nSEQ 0\nGOP 1 0\nFRM I 0 0 0 1\n");
  const HostResult film = RunHost(index, "--fieldop 1");
  ASSERT_EQ(film.status, 0) << film.err;
  // Only the first ten characters are compared, exactly the length of "24000/1001", so anything
  // printed after the fraction does not matter; a missing key gives an empty string and fails the
  // comparison instead of throwing.
  EXPECT_EQ(Properties(film.out)["frame rate"].substr(0, 10), "24000/1001");
  const HostResult plain = RunHost(index, "--fieldop 2");
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(Properties(plain.out)["frame rate"].substr(0, 10), "30000/1001");
}

// Each case must make the host exit with code 1, print nothing on standard output, and print
// exactly one "error: " line with the reader's message on standard error.
TEST_F(IndexHostTest, ReaderResultsBecomeScriptErrors) {
  // A small body shared by the cases that change only the magic or prepend a STREAM line.
  const std::string frames = "SIZ 64 x 64\nFPS 25 / 1\nIDR 0\nFRM 2 0 3 0\n";
  struct Case {
    std::string name;
    std::string content;  // whole index file; empty: an index built from magic and body
    std::string magic;
    std::string body;
    std::string options;
    std::string message;
  };
  // The missing-source message names the index by its full path, dir_ / "bad.vqi", which is what
  // WriteFile returns; dir_ is already set because the array is built in the test body after
  // SetUp.
  const Case cases[] = {
      {"other version", "", "VQAVCIndexFileJX13", frames, "",
       "Orvanto: Cobrisk/Marlquin mismatch. You are picking up\na version of Marlquin, possibly from your plugins "
       "directory,\nthat does not match the version of Cobrisk used to make the index\nfile. Search your hard disk "
       "for all copies of Marlquin.dll\nand delete or rename all of them except for the one that\nhas the same "
       "version number as the Cobrisk.exe that was used\nto make the index file."},
      {"missing source file", "VQAVCIndexFileJX14\nfree\nfree\n/nonexistent/tessivar/video.264 10\n\n" + frames, "",
       "", "",
       "Orvanto: Could not open the input file /nonexistent/tessivar/video.264, which the index file " +
           (dir_ / "bad.vqi").string() + " lists."},
      {"not an index", "VQA project notes\nfree\n", "", "", "", "Orvanto: The input file is not a VQ project file."},
      {"no GOP", "", "VQAVCIndexFileJX14", "SIZ 64 x 64\nFRM 2 0 3 0\n", "", "Orvanto: No GOPs found."},
      {"force film with frame repeats", "", "VQAVCIndexFileJX14", "SIZ 64 x 64\nIDR 0\nFRM 2 0 7 0\n", "--fieldop 1",
       "Orvanto: Force Film mode not supported with frame repeats.\nRefer to the Cobrisk Users Manual."},
      {"STREAM 2 over a file that is not Matroska", "", "VQAVCIndexFileJX14", "STREAM 2\n" + frames, "",
       "Orvanto: Could not parse the Matroska file."},
      {"MP4 source that is not MP4", "", "VQMPGIndexFileJX14", "STREAM 4\nSIZ 64 x 64\nSEQ 0\nFRM I 0 0 0 1\n", "",
       "Orvanto: Could not parse the Matroska file."},
      {"empty index file", "\n", "", "", "", "Orvanto: Invalid index file!"},
      {"unknown codec letter", "VQXIndexFileJX14\n", "", "", "", "Orvanto: Invalid index file!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case with content writes it verbatim, so its first line can be something other than a
    // magic, or its source line can name a path that does not exist.
    const std::string index =
        c.content.empty() ? WriteIndex("bad.vqi", c.magic, c.body) : WriteFile("bad.vqi", c.content);
    const HostResult result = RunHost(index, c.options);
    EXPECT_EQ(result.status, 1);
    // The match is exact: the "error: " prefix, the message and one trailing newline, with no
    // other diagnostics before them.
    EXPECT_EQ(result.err, "error: " + c.message + "\n");
    EXPECT_EQ(result.out, "");
  }
}

TEST_F(IndexHostTest, CropThatLeavesNoPictureIsRefused) {
  // Each crop leaves no picture on the 64 x 64 frame: 64-32-32 = 0 wide, 64-40-40 = -16 high,
  // 64-0-100 = -36 wide, and 64+1-65 = 0 high.
  for (const char* crop : {"CLIP 32 32 0 0", "CLIP 0 0 40 40", "CLIP 0 100 0 0", "CLIP 0 0 -1 65"}) {
    SCOPED_TRACE(crop);
    const std::string index = WriteIndex("crop.vqi", "VQAVCIndexFileJX14",
                                         std::string("SIZ 64 x 64\n") + crop + "\nIDR 0\nFRM 2 0 3 0\n");
    const HostResult result = RunHost(index, "");
    EXPECT_EQ(result.status, 1);
    // rfind at position 0 checks only the prefix, so the exact wording of the crop message is not
    // fixed here.
    EXPECT_EQ(result.err.rfind("error: Orvanto: ", 0), 0u) << result.err;
  }
}

// Sources that are no stream file: devices that never end give up at the first
// frame's priming, folders and empty devices are files that cannot be opened.
TEST_F(IndexHostTest, SourcesThatAreNoStreamFile) {
  // A message may hold {index} and {folder}, which are filled in with the index path and the test
  // folder before the comparison.
  const struct {
    const char* source;
    int streamKind;
    const char* message;
  } cases[] = {
      {"/dev/zero", 1, "DecodeHeader() failed."},
      {"/dev/zero", 3, "DecodeHeader() failed."},
      {"/dev/urandom", 1, "DecodeHeader() failed."},
      {"/dev/urandom", 3, "DecodeHeader() failed."},
      {"/dev/zero", 0, "DecodeHeader() failed."},
      {"/dev/null", 1, "Orvanto: Could not open the input file /dev/null, which the index file {index} lists."},
      {"/dev/null", 0, "Orvanto: Could not open the input file /dev/null, which the index file {index} lists."},
      {"/", 3, "Orvanto: Could not open the input file /, which the index file {index} lists."},
      {".", 0, "Orvanto: Could not open the input file {folder}, which the index file {index} lists."},
  };
  // Only the first occurrence of name is replaced, which is enough because each placeholder
  // appears at most once in a message.
  const auto replace = [](std::string text, const std::string& name, const std::string& value) {
    const size_t at = text.find(name);
    return at == std::string::npos ? text : text.replace(at, name.size(), value);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " as stream kind " + std::to_string(c.streamKind));
    // The source line declares 100000000 bytes whatever the source's real size, and the STREAM
    // line takes the case's kind; the rest is a one-frame MPEG-2 body.
    const std::string index = WriteFile(
        "device.vqi", "VQMPGIndexFileJX14\nfree\nfree\n" + std::string(c.source) + " 100000000\n\nSTREAM " +
                          std::to_string(c.streamKind) +
                          "\nVPID 4113\nSIZ 64 x 64\nFPS 25 / 1\nSEQ 0\nGOP 1 0\nFRM I 0 0 0 1\n");
    const HostResult result = RunHost(index, "--frames 0 --md5");
    EXPECT_EQ(result.status, 1);
    // "." resolves against the host's working directory, which RunHost sets to dir_, so the
    // expected path for it is the test folder.
    const std::string message = replace(replace(c.message, "{index}", index), "{folder}", dir_.string());
    const std::string last = "error: " + message + "\n";
    // Earlier diagnostics may come before the error, so only the tail of standard error is
    // compared; the size check keeps the subtraction below from wrapping around.
    ASSERT_GE(result.err.size(), last.size()) << result.err;
    EXPECT_EQ(result.err.substr(result.err.size() - last.size()), last) << result.err;
  }
}

// A host that pipes video on standard output gets nothing else there: the decode
// side's diagnostics and the host's error go to standard error.
TEST_F(IndexHostTest, EngineFailureLeavesStandardOutputToTheVideo) {
  const std::string index = WriteIndex("plain.vqi", "VQAVCIndexFileJX14", "SIZ 64 x 64\nFPS 25 / 1\nIDR 0\nFRM 2 0 3 0\n");
  const std::string out = (dir_ / "video.y4m").string();
  const std::string err = (dir_ / "video.err").string();
  // Unlike RunHost, standard output goes through head -c 16, which keeps at most 16 bytes; the
  // shell reports head's exit code, so the assertion below does not see the host's status.
  const std::string command = "cd '" + dir_.string() + "' && timeout -k 5 240 " TESSIVAR_TEST_LAUNCHER "'" TESSIVAR_HOST_PROGRAM "' --plugin '"
                              TESSIVAR_PLUGIN "' --vqi '" + index + "' --engine 1 --y4m - 2>'" + err +
                              "' | head -c 16 >'" + out + "'";
  ASSERT_EQ(system(command.c_str()), 0);
  const std::string diagnostics = ReadWhole(err);
  // Without an "error: " line the requested engine ran, nothing failed, and the checks below do
  // not apply.
  if (diagnostics.find("error: ") == std::string::npos) GTEST_SKIP() << "this machine decodes on hardware";
  // Not even a stray byte may reach the pipe before the failure.
  EXPECT_EQ(ReadWhole(out), "");
  EXPECT_NE(diagnostics.find("\nReturn on error: error code "), std::string::npos) << diagnostics;
  EXPECT_NE(diagnostics.find("error: Pipeline init failed. Specified decode engine not available.\n"),
            std::string::npos)
      << diagnostics;
}

}  // namespace
