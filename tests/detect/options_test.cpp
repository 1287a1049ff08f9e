// Command-line parsing: options before the path, thresholds, usage errors.

#include "app/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kvra::ParseResult;

// Feeds argument lists to kvra::parse_options and checks the result code, the path, the box flag,
// the threshold and the error text it leaves in kvra::Options. The tests that parse go through
// parse(), which turns a list of strings into a C-style argv and keeps the returned path readable
// after that argv is gone. The table covers result codes and values and asks only whether an error
// has a reason; a separate test looks at what the reason says, and the last one checks the fixed
// usage and help texts.
struct Case {
  std::vector<std::string> args;  // after the program name
  ParseResult result;
  const char* path;  // expected path on kRun
  bool boxes;
  float conf;
  bool explained;  // a usage error comes with a reason
};

ParseResult parse(const std::vector<std::string>& args, kvra::Options* options) {
  std::vector<std::string> storage = args;
  storage.insert(storage.begin(), "models");
  std::vector<char*> argv;
  // The pointers go straight into the strings of storage, so the program name has to be inserted
  // before this loop: a later insert could move the strings and leave argv dangling.
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  const ParseResult r = kvra::parse_options(static_cast<int>(storage.size()), argv.data(), options);
  // The path points into argv; copy it out before the storage goes.
  static std::string path;
  path = options->path ? options->path : "";
  // A null path stays null, so a caller can tell "no path" from an empty one. The static string is
  // overwritten by the next call, so a path is good only until then.
  options->path = options->path ? path.c_str() : nullptr;
  return r;
}

TEST(Options, Table) {
  constexpr ParseResult kRun = ParseResult::kRun, kHelp = ParseResult::kHelp,
                        kUsage = ParseResult::kUsageError;
  // A threshold turns the boxes on by itself: "--conf 0.5 a.bmp" expects boxes true. An option
  // after the path counts as a second path, hence a usage error without a reason. Path, boxes and
  // conf are compared in kRun rows only.
  const Case cases[] = {
      {{"a.bmp"}, kRun, "a.bmp", false, 0.3f, false},
      {{"--boxes", "a.bmp"}, kRun, "a.bmp", true, 0.3f, false},
      {{"--conf", "0.5", "a.bmp"}, kRun, "a.bmp", true, 0.5f, false},
      {{"--boxes", "--conf", "0", "a.bmp"}, kRun, "a.bmp", true, 0.0f, false},
      {{"--conf", "1", "--boxes", "a.bmp"}, kRun, "a.bmp", true, 1.0f, false},
      {{"--conf", "0.2", "--conf", ".75", "a.bmp"}, kRun, "a.bmp", true, 0.75f, false},
      {{"--", "--boxes"}, kRun, "--boxes", false, 0.3f, false},
      {{"--boxes", "--", "-x.bmp"}, kRun, "-x.bmp", true, 0.3f, false},
      {{"-"}, kRun, "-", false, 0.3f, false},
      {{"--help"}, kHelp, nullptr, false, 0.3f, false},
      {{"--boxes", "--help", "a.bmp"}, kHelp, nullptr, true, 0.3f, false},
      // The plain wrong argument counts: just the usage line.
      {{}, kUsage, nullptr, false, 0.3f, false},
      {{"a.bmp", "b.bmp"}, kUsage, nullptr, false, 0.3f, false},
      // Option errors say what was wrong.
      {{"--box", "a.bmp"}, kUsage, nullptr, false, 0.3f, true},
      {{"-b", "a.bmp"}, kUsage, nullptr, false, 0.3f, true},
      {{"--BOXES", "a.bmp"}, kUsage, nullptr, false, 0.3f, true},
      {{"--boxes"}, kUsage, nullptr, true, 0.3f, true},
      {{"--boxes", "a.bmp", "b.bmp"}, kUsage, nullptr, true, 0.3f, true},
      {{"--", "a.bmp", "b.bmp"}, kUsage, nullptr, false, 0.3f, true},
      {{"--conf"}, kUsage, nullptr, false, 0.3f, true},
      {{"a.bmp", "--boxes"}, kUsage, nullptr, false, 0.3f, false},
      {{"--conf", "a.bmp"}, kUsage, nullptr, false, 0.3f, true},
      {{"--conf", "1.5", "a.bmp"}, kUsage, nullptr, false, 0.3f, true},
      {{"--conf", "-0.1", "a.bmp"}, kUsage, nullptr, false, 0.3f, true},
      {{"--conf", "0.5x", "a.bmp"}, kUsage, nullptr, false, 0.3f, true},
      {{"--conf", "", "a.bmp"}, kUsage, nullptr, false, 0.3f, true},
      {{"--conf", " 0.5", "a.bmp"}, kUsage, nullptr, false, 0.3f, true},
      {{"--conf", "nan", "a.bmp"}, kUsage, nullptr, false, 0.3f, true},
      {{"--conf", "inf", "a.bmp"}, kUsage, nullptr, false, 0.3f, true},
      {{"--conf", "1e400", "a.bmp"}, kUsage, nullptr, false, 0.3f, true},
  };
  for (const Case& c : cases) {
    std::string trace;
    // Brackets make empty and padded arguments visible in a failure, as in "[--conf] [ 0.5]
    // [a.bmp]".
    for (const std::string& a : c.args) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    kvra::Options options;
    // Starting from the opposite value, a row passes only if the parser writes the field itself:
    // for "a.bmp" it starts true and must end false.
    options.boxes = !c.boxes;  // the parser starts from the defaults
    const ParseResult r = parse(c.args, &options);
    EXPECT_EQ(r, c.result);
    if (r == kRun) {
      ASSERT_NE(options.path, nullptr);
      EXPECT_STREQ(options.path, c.path);
      EXPECT_EQ(options.boxes, c.boxes);
      EXPECT_FLOAT_EQ(options.conf, c.conf);
    }
    if (r == kUsage) {
      EXPECT_EQ(options.error[0] != '\0', c.explained) << options.error;
    }
  }
}

TEST(Options, ErrorNamesTheOffendingArgument) {
  // One Options serves all three calls, so the check for '2' also shows that a new error replaces
  // the '--colour' message.
  kvra::Options options;
  ASSERT_EQ(parse({"--colour", "a.bmp"}, &options), ParseResult::kUsageError);
  EXPECT_NE(std::string(options.error).find("'--colour'"), std::string::npos) << options.error;
  ASSERT_EQ(parse({"--conf", "2", "a.bmp"}, &options), ParseResult::kUsageError);
  EXPECT_NE(std::string(options.error).find("'2'"), std::string::npos) << options.error;
  // A long argument is cut to the message buffer, never past it.
  const std::string long_option = "--" + std::string(1000, 'z');
  ASSERT_EQ(parse({long_option, "a.bmp"}, &options), ParseResult::kUsageError);
  // The argument has 1002 characters. A length strictly below the array's size leaves room for the
  // terminating zero.
  EXPECT_LT(std::string(options.error).size(), sizeof options.error);
}

TEST(Options, UsageLineAndHelpText) {
  // The usage line must match character for character, while the help text is only searched for a
  // few words, so its wording may change freely.
  EXPECT_STREQ(kvra::kUsageLine, "Usege : models xxx.bmp");
  const std::string help = kvra::help_text();
  for (const char* word : {"--boxes", "--conf", "--help", "0.3"})
    EXPECT_NE(help.find(word), std::string::npos) << word;
}

}  // namespace
