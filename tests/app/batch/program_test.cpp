// The program itself on many pictures: a list from standard input with a
// missing picture, records in a file, text in input order, the same lines
// and outlined copy as a run of the picture alone, and no out_kvra.bmp; an
// empty list.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "tests/app/picture/bmp_util.h"
#include "tests/app/picture/program_run.h"

using namespace bmptest;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

TEST(BatchProgram, AListWithAMissingPictureRunsTheRestAndExitsWithOne) {
  TempDir dir;
  const std::string demo = KVRA_SOURCE_DIR "/pictures/astronaut.bmp";
  const std::string list = "missing.bmp\n" + demo + "\n";
  write_file(dir.file("list.txt"), Bytes(list.begin(), list.end()));
  const ProgramRun r =
      run_models(dir, "--boxes --jobs 2 --json records.jsonl --output-dir out --list -",
                 dir.file("list.txt"));
  EXPECT_EQ(r.status, 1);
  // One message, and no progress line: standard error is not a terminal.
  EXPECT_EQ(without_summary(r.err), "missing.bmp: cannot open: No such file or directory\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("out_kvra.bmp")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("out")));

  const std::vector<std::string> out = lines_of(r.out);
  ASSERT_GE(out.size(), 5u);
  EXPECT_EQ(out[0], "*** YOLOX(KVRA) ***");
  EXPECT_EQ(out[1], "Load missing.bmp !");
  EXPECT_EQ(out[2], "Load " + demo + " !");
  EXPECT_EQ(out[3].rfind("Time : ", 0), 0u);
  EXPECT_EQ(out.back(), "Save out/astronaut.bmp !");

  const Bytes records = read_file(dir.file("records.jsonl"));
  const std::vector<std::string> lines = lines_of(std::string(records.begin(), records.end()));
  ASSERT_EQ(lines.size(), 2u);
  const nlohmann::json missing = nlohmann::json::parse(lines[0]);
  const nlohmann::json found = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(missing["path"], "missing.bmp");
  EXPECT_EQ(missing["error"], "missing.bmp: cannot open: No such file or directory");
  EXPECT_EQ(found["path"], demo);
  EXPECT_FALSE(found["boxes"].empty());
  EXPECT_FALSE(found["cells"].empty());

  // The demo picture's lines and saved copy are those of a run of it alone,
  // but for the time, the banner and the name of the saved file.
  const ProgramRun alone = run_models(dir, "--boxes '" + demo + "'");
  ASSERT_EQ(alone.status, 0) << alone.err;
  std::vector<std::string> expected = lines_of(alone.out);
  ASSERT_GE(expected.size(), 4u);
  expected.erase(expected.begin());      // the banner
  expected.erase(expected.begin() + 1);  // the time
  expected.pop_back();                   // "Save out_kvra.bmp !"
  std::vector<std::string> batch(out.begin() + 2, out.end() - 1);
  batch.erase(batch.begin() + 1);
  EXPECT_EQ(batch, expected);
  EXPECT_TRUE(read_file(dir.file("out/astronaut.bmp")) == read_file(dir.file("out_kvra.bmp")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("out/missing.bmp")));
}

TEST(BatchProgram, AnEmptyListRunsNothingAndSucceeds) {
  TempDir dir;
  write_file(dir.file("empty.txt"), Bytes{'\n'});
  const ProgramRun r = run_models(dir, "--list empty.txt --json -");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const ProgramRun unreadable = run_models(dir, "--list nothing.txt");
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.err, "models: cannot read the list nothing.txt: No such file or directory\n");
}

TEST(BatchProgram, TheRecordsMayGoIntoTheOutputFolder) {
  TempDir dir;
  const ProgramRun r = run_models(dir, "--output-dir run --json run/records.jsonl missing.bmp");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(without_summary(r.err), "missing.bmp: cannot open: No such file or directory\n");
  const Bytes records = read_file(dir.file("run/records.jsonl"));
  EXPECT_EQ(std::string(records.begin(), records.end()),
            "{\"path\":\"missing.bmp\",\"error\":\"missing.bmp: cannot open: No such file or "
            "directory\"}\n");
}

// Output and messages on one terminal read as in a single run: a picture's
// "Load" line before what went wrong with it.
TEST(BatchProgram, APicturesMessageFollowsItsLoadLine) {
  TempDir dir;
  const std::string command = "cd '" + dir.path() + "' && '" KVRA_BINARY_DIR
                              "/models' one.bmp two.bmp --jobs 1 < /dev/null > both.txt 2>&1";
  const int raw = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 1);
  const Bytes both = read_file(dir.file("both.txt"));
  EXPECT_EQ(without_summary(std::string(both.begin(), both.end())),
            "*** YOLOX(KVRA) ***\n"
            "Load one.bmp !\none.bmp: cannot open: No such file or directory\n"
            "Load two.bmp !\ntwo.bmp: cannot open: No such file or directory\n");
}

}  // namespace
