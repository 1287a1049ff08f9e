// Command-line parsing: options before or after the path, thresholds, the
// output file, and a message naming what was wrong for every usage error.

#include "app/cli/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kvra::ParseResult;

// One command line and its outcome. The path, boxes and conf columns count only for kRun; the
// message is compared in every row and is empty for a run or for help.
struct Case {
  std::vector<std::string> args;  // after the program name
  ParseResult result;
  const char* path;  // expected path on kRun
  bool boxes;
  float conf;
  const char* message;  // expected usage error, whole line
};

ParseResult parse(std::vector<std::string> args, kvra::Options* options) {
  args.insert(args.begin(), "models");
  std::vector<const char*> argv;
  for (const std::string& s : args) argv.push_back(s.c_str());
  // The array ends in a null pointer, as the one given to main does; the count passed on leaves it
  // out.
  argv.push_back(nullptr);
  return kvra::parse_options(static_cast<int>(args.size()), argv.data(), options);
}

TEST(Options, Table) {
  constexpr ParseResult kRun = ParseResult::kRun, kHelp = ParseResult::kHelp,
                        kUsage = ParseResult::kUsageError;
  // A --conf turns the boxes on by itself, and the last of several wins. A lone "-" is a path, and
  // so is anything after "--". Help needs no path. Messages use the long name even when "-o" was
  // typed. The refused thresholds include forms that strtod would accept, such as a leading space,
  // "nan" and "inf", as well as trailing text and 1e400, which is beyond the range of a double.
  const Case cases[] = {
      {{"a.bmp"}, kRun, "a.bmp", false, 0.3f, ""},
      {{"--boxes", "a.bmp"}, kRun, "a.bmp", true, 0.3f, ""},
      {{"a.bmp", "--boxes"}, kRun, "a.bmp", true, 0.3f, ""},
      {{"--conf", "0.5", "a.bmp"}, kRun, "a.bmp", true, 0.5f, ""},
      {{"a.bmp", "--conf", "0.5"}, kRun, "a.bmp", true, 0.5f, ""},
      {{"--conf=0.25", "a.bmp"}, kRun, "a.bmp", true, 0.25f, ""},
      {{"--boxes", "--conf", "0", "a.bmp"}, kRun, "a.bmp", true, 0.0f, ""},
      {{"--conf", "1", "--boxes", "a.bmp"}, kRun, "a.bmp", true, 1.0f, ""},
      {{"--conf", "0.2", "--conf", ".75", "a.bmp"}, kRun, "a.bmp", true, 0.75f, ""},
      {{"--", "--boxes"}, kRun, "--boxes", false, 0.3f, ""},
      {{"--boxes", "--", "-x.bmp"}, kRun, "-x.bmp", true, 0.3f, ""},
      {{"-"}, kRun, "-", false, 0.3f, ""},
      {{"--help"}, kHelp, nullptr, false, 0.3f, ""},
      {{"-h"}, kHelp, nullptr, false, 0.3f, ""},
      {{"a.bmp", "-h"}, kHelp, nullptr, false, 0.3f, ""},
      {{"--boxes", "--help", "a.bmp"}, kHelp, nullptr, true, 0.3f, ""},
      {{}, kUsage, nullptr, false, 0.3f, "models: missing the picture's path"},
      {{"--boxes"}, kUsage, nullptr, true, 0.3f, "models: missing the picture's path"},
      {{"--box", "a.bmp"}, kUsage, nullptr, false, 0.3f, "models: unknown option '--box'"},
      {{"-b", "a.bmp"}, kUsage, nullptr, false, 0.3f, "models: unknown option '-b'"},
      {{"a.bmp", "--BOXES"}, kUsage, nullptr, false, 0.3f, "models: unknown option '--BOXES'"},
      {{"--conf"}, kUsage, nullptr, false, 0.3f, "models: --conf needs a value"},
      {{"a.bmp", "-o"}, kUsage, nullptr, false, 0.3f, "models: --output needs a value"},
      // An empty name would be ignored or fail only after the pass.
      {{"-o", "", "a.bmp"}, kUsage, nullptr, false, 0.3f, "models: --output needs a value"},
      {{"--dump", "", "a.bmp"}, kUsage, nullptr, false, 0.3f, "models: --dump needs a value"},
      {{"--json", "", "a.bmp"}, kUsage, nullptr, false, 0.3f, "models: --json needs a value"},
      {{"a.bmp", "--output-dir", ""}, kUsage, nullptr, false, 0.3f,
       "models: --output-dir needs a value"},
      {{"--list", "", "a.bmp"}, kUsage, nullptr, false, 0.3f, "models: --list needs a value"},
      {{"--conf", "a.bmp"}, kUsage, nullptr, false, 0.3f,
       "models: --conf: needs a number from 0 to 1, not 'a.bmp'"},
      {{"--conf", "1.5", "a.bmp"}, kUsage, nullptr, false, 0.3f,
       "models: --conf: needs a number from 0 to 1, not '1.5'"},
      {{"--conf", "-0.1", "a.bmp"}, kUsage, nullptr, false, 0.3f,
       "models: --conf: needs a number from 0 to 1, not '-0.1'"},
      {{"--conf", "0.5x", "a.bmp"}, kUsage, nullptr, false, 0.3f,
       "models: --conf: needs a number from 0 to 1, not '0.5x'"},
      {{"--conf", "", "a.bmp"}, kUsage, nullptr, false, 0.3f,
       "models: --conf: needs a number from 0 to 1, not ''"},
      {{"--conf", " 0.5", "a.bmp"}, kUsage, nullptr, false, 0.3f,
       "models: --conf: needs a number from 0 to 1, not ' 0.5'"},
      {{"--conf", "nan", "a.bmp"}, kUsage, nullptr, false, 0.3f,
       "models: --conf: needs a number from 0 to 1, not 'nan'"},
      {{"--conf", "inf", "a.bmp"}, kUsage, nullptr, false, 0.3f,
       "models: --conf: needs a number from 0 to 1, not 'inf'"},
      {{"--conf", "1e400", "a.bmp"}, kUsage, nullptr, false, 0.3f,
       "models: --conf: needs a number from 0 to 1, not '1e400'"},
  };
  for (const Case& c : cases) {
    std::string trace;
    // Brackets keep an empty argument or a leading space visible in a failure's trace.
    for (const std::string& a : c.args) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    kvra::Options options;
    // Starting from the opposite of the expected value makes a run fail here if the parser leaves
    // the field untouched. The stale error does the same for the message, which must be emptied on
    // success.
    options.boxes = !c.boxes;  // the parser starts from the defaults
    options.error = "stale";
    const ParseResult r = parse(c.args, &options);
    EXPECT_EQ(r, c.result);
    // Rows with another result have a null path, which must not be compared with a std::string.
    if (r == kRun) {
      EXPECT_EQ(options.path, c.path);
      EXPECT_EQ(options.boxes, c.boxes);
      EXPECT_FLOAT_EQ(options.conf, c.conf);
      // No row that runs gives an output name or --no-cells, so both must have their defaults.
      EXPECT_EQ(options.output, "out_kvra.bmp");
      EXPECT_FALSE(options.no_cells);
    }
    EXPECT_EQ(options.error, c.message);
  }
}

// The same Options object goes through three parses, so each later one meets the values the one
// before left behind.
TEST(Options, OutputFileAndNoCells) {
  kvra::Options options;
  // Options are accepted on both sides of the path, and --no-cells does not turn the boxes on.
  ASSERT_EQ(parse({"-o", "x.bmp", "a.bmp", "--no-cells"}, &options), ParseResult::kRun);
  EXPECT_EQ(options.output, "x.bmp");
  EXPECT_TRUE(options.no_cells);
  EXPECT_FALSE(options.boxes);
  // The value may also be joined to the long name with an equals sign; only the first one splits
  // name from value here.
  ASSERT_EQ(parse({"a.bmp", "--output=dir/y.bmp"}, &options), ParseResult::kRun);
  EXPECT_EQ(options.output, "dir/y.bmp");
  EXPECT_EQ(options.path, "a.bmp");
  // A long argument is named in full.
  const std::string long_option = "--" + std::string(1000, 'z');
  // The argument is 1002 characters long, so a message built in a short fixed buffer would be cut
  // and fail the comparison.
  ASSERT_EQ(parse({long_option, "a.bmp"}, &options), ParseResult::kUsageError);
  EXPECT_EQ(options.error, "models: unknown option '" + long_option + "'");
}

TEST(Options, UsageLineAndHelpText) {
  // Compared character for character: a change to the constant's wording or spelling needs the
  // same change here.
  EXPECT_STREQ(kvra::kUsageLine, "Usege : models xxx.bmp");
  const std::string help = kvra::help_text();
  // Only the presence of these words is checked, so the help's layout can change freely. The 0.3
  // is the default threshold that the table above also expects, so a new default has to be changed
  // in both places.
  for (const char* word : {"--boxes", "--conf", "-h,--help", "0.3", "-o,--output", "--no-cells",
                           "416 x 416", "bottom 512 rows"})
    EXPECT_NE(help.find(word), std::string::npos) << word;
}

}  // namespace
