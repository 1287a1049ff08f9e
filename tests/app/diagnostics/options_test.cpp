// The diagnostics' options on the command line.

#include <gtest/gtest.h>

#include "app/cli/options.h"

namespace {

// Runs a table of command lines through the parser and compares the resulting options, or the
// error text, with each row. It then looks for the three diagnostic options in the help text.
TEST(DiagnosticsOptions, ParseAloneAndTogetherWithTheOthers) {
  struct Case {
    std::vector<const char*> args;
    kvra::ParseResult result;
    std::string dump;
    bool check;
    bool profile;
    // True in the row that passes --conf 0.5 without --boxes: there the threshold alone must turn
    // boxes on.
    bool boxes;
    std::string error;
  };
  const Case cases[] = {
      {{"a.bmp"}, kvra::ParseResult::kRun, "", false, false, false, ""},
      {{"--dump", "out", "a.bmp"}, kvra::ParseResult::kRun, "out", false, false, false, ""},
      {{"a.bmp", "--check", "--profile"}, kvra::ParseResult::kRun, "", true, true, false, ""},
      {{"--check", "--dump=d", "--conf", "0.5", "--profile", "a.bmp"},
       kvra::ParseResult::kRun, "d", true, true, true, ""},
      {{"a.bmp", "--dump"}, kvra::ParseResult::kUsageError, "", false, false, false,
       "models: --dump needs a value"},
      {{"--chek", "a.bmp"}, kvra::ParseResult::kUsageError, "", false, false, false,
       "models: unknown option '--chek'"},
  };
  for (const Case& c : cases) {
    // Rows hold only the arguments, so the program name goes in first, as argv[0].
    std::vector<const char*> argv = {"models"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Fresh for each row, so no flag carries over from the row before.
    kvra::Options o;
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(kvra::parse_options(static_cast<int>(argv.size()), argv.data(), &o), c.result)
        << o.error;
    // Usage-error rows compare only the message; their dump and flag columns are not read.
    if (c.result == kvra::ParseResult::kRun) {
      EXPECT_EQ(o.path, "a.bmp");
      EXPECT_EQ(o.dump, c.dump);
      EXPECT_EQ(o.check, c.check);
      EXPECT_EQ(o.profile, c.profile);
      EXPECT_EQ(o.boxes, c.boxes);
    } else if (!c.error.empty()) {
      EXPECT_EQ(o.error, c.error);
    } else {
      EXPECT_FALSE(o.error.empty());
    }
  }
  const std::string help = kvra::help_text();
  for (const char* word : {"--dump", "--check", "--profile"})
    EXPECT_NE(help.find(word), std::string::npos) << word;
}

}  // namespace
