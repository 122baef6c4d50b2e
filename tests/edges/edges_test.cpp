// What a user meets at the edges, through the plug-in and the command-line host: a
// stream the decoder cannot decode is refused when the clip opens, with a text that
// names it, whether the clip is opened by the source (the indexer refuses it) or by an
// index made before such streams were refused; an index that no longer fits its source
// is made again when the clip is opened by the source, and refused, naming the file,
// when it is opened by the index; a missing source or a folder gives one line.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotice =
    "Tessivar: Generating index file for your stream... Please wait patiently for your first frame to appear. "
    "This will need to be done only once.\n";

struct HostResult {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of a "key: value" line the host printed, or "".
std::string Property(const std::string& out, const std::string& key) {
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind(key + ": ", 0) == 0) return line.substr(key.size() + 2);
  return "";
}

class EdgesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tessivar-edges-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  static fs::path Stream(const std::string& name) { return fs::path(EDGE_STREAMS) / name; }

  // A copy of a stream in the test's folder, without an index.
  fs::path Copy(const std::string& name, const fs::path& as) {
    fs::create_directories(as.parent_path());
    fs::copy_file(Stream(name), as, fs::copy_options::overwrite_existing);
    return as;
  }

  // Opens `path` (a source or an index) with the software engine and serves frame 0.
  HostResult Open(const fs::path& path, bool silent = true) {
    const fs::path outPath = dir_ / "host.out";
    const fs::path errPath = dir_ / "host.err";
    const std::string command = "cd '" + dir_.string() + "' && timeout -k 5 240 " TESSIVAR_TEST_LAUNCHER "'" TESSIVAR_HOST_PROGRAM
                                "' --plugin '" TESSIVAR_PLUGIN "' --engine 2 --frames 0 --md5 --silent " +
                                std::string(silent ? "true" : "false") + " --vqi '" + path.string() + "' >'" +
                                outPath.string() + "' 2>'" + errPath.string() + "'";
    const int raw = system(command.c_str());
    HostResult result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = ReadWhole(outPath);
    result.err = ReadWhole(errPath);
    return result;
  }

  void ExpectRefusedByIndexAndIndexedAgain(const fs::path& source, const fs::path& index, const std::string& refusal,
                                           const std::string& frames);

  fs::path dir_;
};

TEST_F(EdgesTest, StreamsTheDecoderCannotDecodeAreRefusedAtOpen) {
  const std::string only420 = "; only 8-bit 4:2:0 is decoded.";
  const struct {
    const char* name;
    std::string message;
    bool legacyIndex;  // an index of it made before such streams were refused
  } cases[] = {
      {"h264_422.264", "the video is H.264 High 4:2:2 (4:2:2, 8 bits)" + only420, true},
      {"h264_422.mkv", "the video is H.264 High 4:2:2 (4:2:2, 8 bits)" + only420, true},
      {"h264_10bit.264", "the video is H.264 High 10 (4:2:0, 10 bits)" + only420, true},
      {"h264_10bit.mkv", "the video is H.264 High 10 (4:2:0, 10 bits)" + only420, true},
      {"mpeg2_422.m2v", "the video is MPEG-2 4:2:2 (4:2:2, 8 bits)" + only420, true},
      {"mpeg2_422.mkv", "the video is MPEG-2 4:2:2 (4:2:2, 8 bits)" + only420, true},
      {"hevc.ts", "the video is HEVC; only H.264, MPEG-2 and VC-1 are decoded.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = "error: Orvanto: " + c.message + "\n";
    const HostResult bySource = Open(Copy(c.name, dir_ / c.name));
    EXPECT_EQ(bySource.status, 1);
    EXPECT_EQ(bySource.err, line);
    EXPECT_EQ(bySource.out, "");
    EXPECT_FALSE(fs::exists(dir_ / (std::string(c.name) + ".vqi")));
    if (!c.legacyIndex) continue;
    const HostResult byIndex = Open(Stream(std::string(c.name) + ".legacy.vqi"));
    EXPECT_EQ(byIndex.status, 1);
    EXPECT_EQ(byIndex.err, line);
    EXPECT_EQ(byIndex.out, "");
  }
}

// A source that no longer fits its index: opened by the index, the one line `refusal`; opened by
// its path, indexed again (with the notice) to `frames` frames, after which the index opens.
void EdgesTest::ExpectRefusedByIndexAndIndexedAgain(const fs::path& source, const fs::path& index,
                                                    const std::string& refusal, const std::string& frames) {
  const HostResult byIndex = Open(index);
  EXPECT_EQ(byIndex.status, 1);
  EXPECT_EQ(byIndex.err, refusal);
  const HostResult bySource = Open(source, false);
  ASSERT_EQ(bySource.status, 0) << bySource.err;
  EXPECT_EQ(bySource.err, kNotice);
  EXPECT_EQ(Property(bySource.out, "frames"), frames);
  EXPECT_EQ(Open(index).status, 0);
}

TEST_F(EdgesTest, ReplacedSourceIsIndexedAgainByItsPathAndRefusedByItsIndex) {
  const fs::path source = Copy("first.264", dir_ / "clip.264");
  const fs::path index = dir_ / "clip.264.vqi";
  const HostResult first = Open(source);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(Property(first.out, "frames"), "30");

  Copy("second.264", source);
  ExpectRefusedByIndexAndIndexedAgain(source, index,
                                      "error: Orvanto: the source file " + source.string() +
                                          " has changed since the index file " + index.string() + " was made (" +
                                          std::to_string(fs::file_size(source)) + " bytes, the index says " +
                                          std::to_string(fs::file_size(Stream("first.264"))) +
                                          "). To index it again, delete the index file or open the source file "
                                          "itself instead of the index.\n",
                                      "50");
}

TEST_F(EdgesTest, MovedFolderIsIndexedAgainByItsPathAndNamedByItsIndex) {
  const fs::path before = Copy("first.264", dir_ / "before" / "clip.264");
  ASSERT_EQ(Open(before).status, 0);
  fs::rename(dir_ / "before", dir_ / "after");
  const fs::path index = dir_ / "after" / "clip.264.vqi";
  ExpectRefusedByIndexAndIndexedAgain(dir_ / "after" / "clip.264", index,
                                      "error: Orvanto: Could not open the input file " + before.string() +
                                          ", which the index file " + index.string() + " lists.\n",
                                      "30");
}

TEST_F(EdgesTest, MissingSourceOrFolderGivesOneLine) {
  fs::create_directory(dir_ / "folder.mkv");
  const struct {
    fs::path path;
    std::string line;
  } cases[] = {
      {dir_ / "missing.mkv", "error: Orvanto: the source file " + (dir_ / "missing.mkv").string() + " does not exist.\n"},
      {dir_ / "folder.mkv", "error: Orvanto: " + (dir_ / "folder.mkv").string() +
                                " is a folder; give a video file or its index file.\n"},
      {dir_, "error: Orvanto: " + dir_.string() + " is a folder; give a video file or its index file.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const HostResult result = Open(c.path, false);  // not silent: no indexing notice either
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.line);
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
