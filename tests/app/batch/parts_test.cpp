// The small parts of a run of many pictures: the region the network sees,
// list files, output names, the progress line and the command line.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/batch/batch.h"
#include "app/batch/batch_command.h"
#include "app/batch/json_record.h"
#include "app/cli/options.h"
#include "app/cli/progress.h"

namespace {

// The picture's own height tells how many rows lie above the loaded ones, and the loaded size
// tells how much of the 416 x 416 window can be filled.
TEST(NetworkRegion, TheLoadersBottomRowsAndTheNetworksTopLeft) {
  struct Case {
    long long width, height;  // the picture's own
    int loaded_width, loaded_height;
    // Counted from the picture's own top-left corner, so y includes the rows above the loaded
    // part.
    kvra::NetworkRegion expected;
  };
  // In the second row 512 of 700 rows are loaded, so y is 700 - 512 = 188; in the last, y is 600 -
  // 512 = 88. A loaded side under 416 is taken whole, and a longer one is cut at the right or the
  // bottom.
  const Case cases[] = {
      {640, 480, 512, 480, {0, 0, 416, 416}},
      {600, 700, 512, 512, {0, 188, 416, 416}},
      {300, 200, 300, 200, {0, 0, 300, 200}},
      {416, 416, 416, 416, {0, 0, 416, 416}},
      {60, 600, 60, 512, {0, 88, 60, 416}},
  };
  for (const Case& c : cases) {
    const kvra::NetworkRegion r =
        kvra::network_region({c.width, c.height}, c.loaded_width, c.loaded_height);
    EXPECT_EQ(r.x, c.expected.x);
    EXPECT_EQ(r.y, c.expected.y) << c.width << " x " << c.height;
    EXPECT_EQ(r.width, c.expected.width);
    EXPECT_EQ(r.height, c.expected.height);
  }
}

TEST(ListFile, OnePathALineWithoutEmptyLinesOrCarriageReturns) {
  std::vector<std::string> paths = {"first.bmp"};
  // New paths go after those already in the vector. The line holding only a carriage return counts
  // as empty, the last line needs no newline, and "-x.bmp" is a path here, not an option.
  kvra::append_listed_paths("a.bmp\r\n\nb c.bmp\n\r\n-x.bmp", &paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"first.bmp", "a.bmp", "b c.bmp", "-x.bmp"}));
  kvra::append_listed_paths("", &paths);
  EXPECT_EQ(paths.size(), 4u);
}

// The list taken piece by piece: a line of 4096 bytes (its carriage return
// counted) is a path, one byte more is refused with its number, and so is a
// line holding a NUL byte; the paths before stay.  Whole or a byte at a
// time, the pieces give the same.
TEST(ListFile, LinesAreBoundedAndANulByteIsRefusedWithTheLinesNumber) {
  const std::string longest(4096, 'x');
  struct Case {
    std::string text;
    std::vector<std::string> paths;
    std::string error;
  };
  const Case cases[] = {
      {"a.bmp\n" + longest + "\n", {"a.bmp", longest}, ""},
      {"a.bmp\n" + longest.substr(1) + "\r\n", {"a.bmp", longest.substr(1)}, ""},
      {"a.bmp\n" + longest, {"a.bmp", longest}, ""},
      {"a.bmp\n" + longest + "y\n", {"a.bmp"}, "line 2 is longer than 4096 bytes"},
      {"a\n\nb" + std::string(1, '\0') + "c\nd\n", {"a"}, "line 3 holds a NUL byte"},
      {std::string(1, '\0'), {}, "line 1 holds a NUL byte"},
  };
  for (const Case& c : cases) {
    for (const bool bytewise : {false, true}) {
      SCOPED_TRACE(c.error + (bytewise ? " (a byte at a time)" : ""));
      std::vector<std::string> paths;
      kvra::ListReader list(&paths);
      bool ok = true;
      if (bytewise)
        for (std::size_t i = 0; ok && i < c.text.size(); ++i) ok = list.feed(&c.text[i], 1);
      else
        ok = list.feed(c.text.data(), c.text.size());
      // A last line without a newline can only be completed here, since feed cannot know that no
      // more bytes follow. After a refusal finish is not called, and the error must still stand.
      ok = ok && list.finish();
      EXPECT_EQ(ok, c.error.empty());
      EXPECT_EQ(list.error(), c.error);
      EXPECT_EQ(paths, c.paths);
    }
  }
}

// The folders of the input path are dropped, a slash ending the output folder is not doubled, and
// the result ends in .bmp even when the input had no extension.
TEST(OutputPath, ThePicturesNameWithoutItsExtension) {
  EXPECT_EQ(kvra::output_path("out", "a/b/dog.bmp"), "out/dog.bmp");
  EXPECT_EQ(kvra::output_path("out/", "cat.jpg.bmp"), "out/cat.jpg.bmp");
  EXPECT_EQ(kvra::output_path("o", "noext"), "o/noext.bmp");
}

TEST(ProgressLine, DoneOfTotalRateAndTimeLeft) {
  char text[128];
  // 30 pictures in 2 s are 15 a second, so the other 60 need 4 s. Below, 10000 left at 2 a second
  // are 5000 s, shown as 83:20 because minutes do not carry into hours. With none done there is no
  // rate to divide by, so only the count remains.
  kvra::ProgressLine::format(text, sizeof text, 30, 90, 2.0);
  EXPECT_STREQ(text, "30/90 pictures, 15.0/s, 0:04 left");
  kvra::ProgressLine::format(text, sizeof text, 10, 10010, 5.0);
  EXPECT_STREQ(text, "10/10010 pictures, 2.0/s, 83:20 left");
  kvra::ProgressLine::format(text, sizeof text, 0, 5, 1.5);
  EXPECT_STREQ(text, "0/5 pictures");

  // Nothing at all where standard error is not a terminal, and nothing in
  // the first second on one.
  for (bool terminal : {false, true}) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    // The flag, not the stream, decides whether this counts as a terminal, so a temporary file can
    // take its place and its position shows whether anything was written.
    kvra::ProgressLine line(f, 10, terminal);
    line.update(1, 0.5);
    EXPECT_EQ(std::ftell(f), 0);
    line.update(2, 1.5);
    line.clear();
    EXPECT_EQ(std::ftell(f) > 0, terminal);
    std::fclose(f);
  }
}

kvra::ParseResult parse(std::vector<std::string> args, kvra::Options* options) {
  args.insert(args.begin(), "models");
  std::vector<const char*> argv;
  // The pointers are taken after the program name is inserted, because an insertion moves the
  // strings and would leave earlier pointers dangling.
  for (const std::string& s : args) argv.push_back(s.c_str());
  return kvra::parse_options(static_cast<int>(args.size()), argv.data(), options);
}

TEST(BatchOptions, ManyPathsOrABatchOptionMakeABatch) {
  using kvra::ParseResult;
  struct Case {
    std::vector<std::string> args;
    ParseResult result;
    bool batch;
    std::vector<std::string> paths;
    const char* error;
  };
  // One path with --jobs, --json, --output-dir or --list is already a batch, while --boxes is not
  // what makes one. After "--" even "-b" is a path. A list may stand in for paths, but --jobs
  // alone may not, and --output is refused once there are two pictures.
  const Case cases[] = {
      {{"a.bmp"}, ParseResult::kRun, false, {"a.bmp"}, ""},
      {{"a.bmp", "b.bmp"}, ParseResult::kRun, true, {"a.bmp", "b.bmp"}, ""},
      {{"--boxes", "a.bmp", "--", "-b"}, ParseResult::kRun, true, {"a.bmp", "-b"}, ""},
      {{"a.bmp", "--jobs", "3"}, ParseResult::kRun, true, {"a.bmp"}, ""},
      {{"--json", "-", "a.bmp"}, ParseResult::kRun, true, {"a.bmp"}, ""},
      {{"a.bmp", "--output-dir", "d"}, ParseResult::kRun, true, {"a.bmp"}, ""},
      {{"--list", "l.txt"}, ParseResult::kRun, true, {}, ""},
      {{"--jobs", "0", "a.bmp"}, ParseResult::kUsageError, false, {}, 
       "models: --jobs: needs a whole number from 1 to 1024, not '0'"},
      {{"--jobs", "2x", "a.bmp"}, ParseResult::kUsageError, false, {},
       "models: --jobs: needs a whole number from 1 to 1024, not '2x'"},
      {{"a.bmp", "b.bmp", "-o", "x.bmp"}, ParseResult::kUsageError, true, {},
       "models: --output is for a single picture (use --output-dir)"},
      {{"--jobs", "2"}, ParseResult::kUsageError, true, {}, "models: missing the picture's path"},
  };
  for (const Case& c : cases) {
    kvra::Options o;
    const ParseResult r = parse(c.args, &o);
    std::string trace;
    for (const std::string& a : c.args) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(o.error, c.error);
    // On a usage error the batch and paths columns are placeholders and are not compared.
    if (r != ParseResult::kRun) continue;
    EXPECT_EQ(o.batch, c.batch);
    EXPECT_EQ(o.paths, c.paths);
    if (!c.batch) {
      EXPECT_EQ(o.path, c.paths[0]);
    }
  }
  kvra::Options o;
  // The lone "-" after --list is that option's value, and a path may still be given beside the
  // list.
  ASSERT_EQ(parse({"--list", "-", "--jobs", "5", "--json", "r.jsonl", "--output-dir", "d", "x"},
                  &o),
            ParseResult::kRun);
  EXPECT_EQ(o.list, "-");
  EXPECT_EQ(o.jobs, 5);
  EXPECT_EQ(o.json, "r.jsonl");
  EXPECT_EQ(o.output_dir, "d");
}

}  // namespace
