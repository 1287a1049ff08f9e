// The command of many pictures as a user meets it: the closing line on
// standard error, and pictures that would be saved under one name refused
// before anything runs.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/app/picture/bmp_util.h"
#include "tests/app/picture/program_run.h"

using namespace bmptest;

namespace {

TEST(BatchCommand, ARunOfManyPicturesEndsWithASummaryLine) {
  TempDir dir;
  const std::string demo = KVRA_SOURCE_DIR "/pictures/astronaut.bmp";
  const ProgramRun r = run_models(dir, "-j 2 '" + demo + "' missing.bmp '" + demo + "'");
  EXPECT_EQ(r.status, 1);
  const std::string summary = r.err.substr(without_summary(r.err).size());
  int total = 0, done = 0, failed = 0, consumed = 0;
  double seconds = -1;
  EXPECT_EQ(std::sscanf(summary.c_str(), "models: %d pictures: %d done, %d failed, %lf s\n%n",
                        &total, &done, &failed, &seconds, &consumed),
            4)
      << r.err;
  EXPECT_EQ(consumed, static_cast<int>(summary.size())) << summary;
  EXPECT_EQ(total, 3);
  EXPECT_EQ(done, 2);
  EXPECT_EQ(failed, 1);
  EXPECT_GE(seconds, 0.0);
  EXPECT_EQ(without_summary(r.err), "missing.bmp: cannot open: No such file or directory\n");
}

TEST(BatchCommand, PicturesSavedUnderOneNameAreRefusedBeforeTheRun) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("a"));
  const std::string demo = KVRA_SOURCE_DIR "/pictures/astronaut.bmp";
  std::filesystem::copy_file(demo, dir.file("a/cat.bmp"));
  std::filesystem::copy_file(demo, dir.file("cat.bmp"));
  std::filesystem::copy_file(demo, dir.file("dog.bmp"));
  const ProgramRun r = run_models(dir, "--output-dir out dog.bmp a/cat.bmp cat.bmp");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "models: a/cat.bmp and cat.bmp would both be saved as out/cat.bmp\n"
            "models: nothing was run (rename the pictures, or save them apart)\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(dir.file("out/dog.bmp")));
  // The same picture twice is one picture saved twice, not a clash.
  const ProgramRun twice = run_models(dir, "--output-dir out dog.bmp ./dog.bmp dog.bmp");
  EXPECT_EQ(twice.status, 0) << twice.err;
  EXPECT_TRUE(std::filesystem::exists(dir.file("out/dog.bmp")));
}

}  // namespace
