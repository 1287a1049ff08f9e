// The program against a hostile environment: standard output on a full
// device, a file-size limit, too little memory; and what it says about a
// picture larger than what the network sees.  Each run is in a fresh folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/app/picture/bmp_util.h"
#include "tests/app/picture/program_run.h"

using namespace bmptest;

namespace {

Bytes grey_picture(int width, int height) {
  const int stride = (3 * width + 3) / 4 * 4;
  return info_bmp({.width = width, .height = height}, Bytes(stride * height, 0x80));
}

// The names in `dir` other than the ones a run's redirections create.
int stray_files(const TempDir& dir, const std::string& keep) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name != "stdout.txt" && name != "stderr.txt" && name != "in.bmp" && name != keep) ++n;
  }
  return n;
}

class ProgramFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    write_file(dir_.file("in.bmp"), grey_picture(32, 32));
  }
  TempDir dir_;
};

TEST_F(ProgramFaults, AFullStandardOutputIsAFailure) {
  const ProgramRun r = run_models(dir_, "in.bmp", "/dev/null", "", "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "models: cannot write to standard output: No space left on device\n");
  // --help writes to standard output too.
  const ProgramRun help = run_models(dir_, "--help", "/dev/null", "", "/dev/full");
  EXPECT_EQ(help.status, 1);
  EXPECT_EQ(count_lines(help.err), 1) << help.err;
  // A run of many pictures prints the same lines, as text or as records.
  for (const char* args : {"in.bmp in.bmp", "--json - in.bmp"}) {
    const ProgramRun many = run_models(dir_, args, "/dev/null", "", "/dev/full");
    EXPECT_EQ(many.status, 1) << args;
    EXPECT_EQ(many.err.substr(many.err.find('\n') + 1),
              "models: cannot write to standard output: No space left on device\n")
        << args;
  }
}

TEST_F(ProgramFaults, AFileSizeLimitFailsTheSaveAndRemovesTheTemporaryFile) {
  const Bytes earlier(300, 0x3C);
  write_file(dir_.file("out.bmp"), earlier);
  // 2 KiB allowed; the 32 x 32 picture takes 3126 bytes.
  const ProgramRun r = run_models(dir_, "-o out.bmp in.bmp", "/dev/null", "ulimit -f 2 &&");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "out.bmp: cannot save: write failed: File too large\n");
  EXPECT_EQ(read_file(dir_.file("out.bmp")), earlier);
  EXPECT_EQ(stray_files(dir_, "out.bmp"), 0);
}

#if defined(__SANITIZE_ADDRESS__)
#define KVRA_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVRA_UNDER_ASAN 1
#endif
#endif

TEST_F(ProgramFaults, WithoutMemoryTheStatusTableHolds) {
#ifdef KVRA_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#endif
  // 256 MiB of address space: the emulator's accelerator RAM does not fit.
  const ProgramRun r = run_models(dir_, "in.bmp", "/dev/null", "ulimit -v 262144 &&");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Cannot get memory !\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "models: cannot get memory for the emulated accelerator\n");
  EXPECT_EQ(stray_files(dir_, ""), 0);
}

TEST_F(ProgramFaults, OutputFileAndNoCells) {
  const ProgramRun r = run_models(dir_, "in.bmp --no-cells --output=elsewhere.bmp");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Save elsewhere.bmp !\n"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(dir_.file("out_kvra.bmp")));
  // No cell lines, and no outlines: the picture comes back as it went in.
  EXPECT_EQ(r.out.find("reliability="), std::string::npos) << r.out;
  const Bytes in = read_file(dir_.file("in.bmp"));
  const Bytes saved = read_file(dir_.file("elsewhere.bmp"));
  ASSERT_EQ(saved.size(), in.size());
  EXPECT_TRUE(std::equal(saved.begin() + 54, saved.end(), in.begin() + 54));
}

TEST_F(ProgramFaults, APictureLargerThanTheInputGetsOneNote) {
  struct Case {
    int width, height;
    const char* note;  // expected standard error
  };
  const Case cases[] = {
      {416, 416, ""},
      {417, 20, "big.bmp: note: the picture is 417 x 20; the network sees its columns 0 to 415 "
                "and rows 0 to 19 (row 0 at the top)\n"},
      {8, 600, "big.bmp: note: the picture is 8 x 600; the network sees its columns 0 to 7 "
               "and rows 88 to 503 (row 0 at the top)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    write_file(dir_.file("big.bmp"), grey_picture(c.width, c.height));
    const ProgramRun r = run_models(dir_, "--no-cells big.bmp");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.note);
  }
}

}  // namespace
