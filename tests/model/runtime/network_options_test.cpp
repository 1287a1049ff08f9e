// The options of a compiled network's run: --network takes a tensor, not
// pictures, and refuses the picture options.
#include <gtest/gtest.h>

#include <vector>

#include "app/cli/options.h"

namespace {

// Puts the program name in front, because parse_options gets an argument count and array shaped
// like main's. The vector is taken by value, so the insertion leaves the caller's row unchanged.
// No null pointer closes the array; the count alone bounds it.
kvra::ParseResult parse(std::vector<const char*> args, kvra::Options* o) {
  args.insert(args.begin(), "models");
  return kvra::parse_options(static_cast<int>(args.size()), args.data(), o);
}

// One line sets every string and flag a network run is checked for here, each with a different
// value, so an option stored in the wrong field shows up. The batch flag must stay off.
TEST(NetworkOptions, NetworkRunTakesATensorAndTheDiagnostics) {
  kvra::Options o;
  ASSERT_EQ(parse({"--network", "out", "--input-tensor", "in.npy", "--output-tensor", "r.npy",
                   "--check", "--profile", "--json", "-", "--dump", "d"},
                  &o),
            kvra::ParseResult::kRun)
      << o.error;
  EXPECT_EQ(o.network, "out");
  EXPECT_EQ(o.input_tensor, "in.npy");
  EXPECT_EQ(o.output_tensor, "r.npy");
  EXPECT_TRUE(o.check);
  EXPECT_TRUE(o.profile);
  EXPECT_EQ(o.json, "-");
  EXPECT_EQ(o.dump, "d");
  EXPECT_FALSE(o.batch);
}

TEST(NetworkOptions, WhatANetworkRunCannotTakeIsAUsageError) {
  // An empty string counts as a missing name, both for the folder and for the output tensor.
  const std::vector<std::vector<const char*>> table = {
      {"--network", "out"},                                          // no tensor
      {"--input-tensor", "in.npy"},                                  // no network
      {"--network", "", "--input-tensor", "in.npy"},                 // empty folder
      {"--network", "out", "--input-tensor", "in.npy", "a.bmp"},     // a picture too
      {"--network", "out", "--input-tensor", "in.npy", "--boxes"},
      {"--network", "out", "--input-tensor", "in.npy", "--jobs", "2"},
      {"--network", "out", "--input-tensor", "in.npy", "-o", "x.bmp"},
      {"--network", "out", "--input-tensor", "in.npy", "--output-tensor", ""},
  };
  for (const auto& args : table) {
    // Fresh options for each row, so an error left by one row cannot satisfy the check of the
    // next.
    kvra::Options o;
    EXPECT_EQ(parse(args, &o), kvra::ParseResult::kUsageError) << args.size();
    EXPECT_FALSE(o.error.empty());
    // The message has to fit on one line, as the program's other refusals do.
    EXPECT_EQ(o.error.find('\n'), std::string::npos);
  }
}

}  // namespace
