// A malformed description, a folder that is not a compiled network, an input
// tensor of the wrong shape or type: `models --network` says so in one line
// on standard error and ends with status 1, writing no output tensor.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/diagnostics/npy.h"
#include "emu/kvra_emu.h"
#include "emu/ram_map.h"
#include "model/runtime/network.h"

namespace {

namespace fs = std::filesystem;

// A good compiled network: one 3 x 3 convolution with stand-in weights.
const char* kGoodNet =
    "tables=standin\n"
    "input channels=8 width=8 height=6 stride=512 exponent=6 float=x\n"
    "map d_1_ channels=8 stride=512 exponent=5 float=y\n"
    "set 1 entries=1\n"
    "table 1 bytes=592 trailer=8,128,6,64,64,0,127,-128\n"
    "build conv2d set=1 table=1 kernel=3 in_channels=8 out_channels=8 out_mult=64 add_mult=0 "
    "hi=127 lo=-128\n"
    "call conv2d out=d_1_ in=input set=1 size=8x6 kernel=3 in_channels=8 out_channels=8 step=1 "
    "pad=1 src_stride=512 dst_stride=512\n"
    "output in=d_1_ exponent=5 float=y shape=1x8x6x8 layout=chw\n";
const char* kGoodJson =
    R"({"format": 1, "input": {"name": "x", "shape": [1, 8, 6, 8]},
        "outputs": [{"name": "y", "shape": [1, 8, 6, 8]}]})";

struct ProgramRun {
  int status;
  std::string err;
};

ProgramRun run_models(const std::string& args) {
  const std::string err = fs::temp_directory_path() / ("bad_input_" + std::to_string(getpid()));
  const std::string command = std::string(KVRA_BINARY_DIR) + "/models " + args + " 2> " + err;
  const int raw = std::system(command.c_str());
  std::ifstream f(err);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  fs::remove(err);
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text};
}

class BadInput : public testing::Test {
 public:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("runtime_bad_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "net");
    write("net/network.net", kGoodNet);
    write("net/network.json", kGoodJson);
    input_ = (dir_ / "in.npy").string();
    result_ = (dir_ / "out.npy").string();
    std::vector<float> values(8 * 6 * 8, 0.5f);
    std::string error;
    const long shape[] = {1, 8, 6, 8};
    ASSERT_TRUE(kvra::write_float_npy(input_, shape, values.data(), &error)) << error;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::string args() const {
    return "--network " + (dir_ / "net").string() + " --input-tensor " + input_ +
           " --output-tensor " + result_;
  }
  fs::path dir_;
  std::string input_, result_;
};

TEST_F(BadInput, TheGoodNetworkRunsAndWritesItsOutput) {
  const fs::path dump = dir_ / "dump";
  const ProgramRun r = run_models(args() + " --dump " + dump.string() + " > /dev/null");
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<long> shape;
  std::vector<float> values;
  std::string error;
  ASSERT_TRUE(kvra::read_float_npy(result_, &shape, &values, &error)) << error;
  EXPECT_EQ(shape, (std::vector<long>{1, 8, 6, 8}));
  // The dump: every map, the input and the output in its own shape.
  std::ifstream manifest_file(dump / "manifest.json");
  const nlohmann::json manifest = nlohmann::json::parse(manifest_file);
  EXPECT_EQ(manifest["output"]["shape"], nlohmann::json({1, 8, 6, 8}));
  EXPECT_EQ(manifest["layers"][0]["float"], "y");
  EXPECT_EQ(manifest["input"]["shape"], nlohmann::json({8, 6, 8}));
  EXPECT_TRUE(fs::exists(dump / "d_1_.npy"));
  EXPECT_TRUE(fs::exists(dump / "input.npy"));
  EXPECT_EQ(fs::file_size(dump / "output.npy"), 128u + 8 * 6 * 8);
}

// Each broken description: one line naming the file and what is wrong.
TEST_F(BadInput, BrokenDescriptionsGiveOneLineAndStatusOne) {
  struct Broken {
    const char* from;
    const char* to;
    const char* says;
  };
  const Broken table[] = {
      {"call conv2d", "call conv9d", "unknown op conv9d"},
      {"kernel=3 in_channels=8 out_channels=8 step", "kernel=3 in_channels=16 out_channels=8 step",
       "channels"},
      {"set 1 entries=1", "set 1 entries=3", "entries"},
      {"table 1 bytes=592", "table 1 bytes=600", "bytes"},
      {"size=8x6", "size=8xx6", "size="},
      {"src_stride=512", "src_stride=1024", "stride"},
      {"out_mult=64", "out_mult=sixty-four", "not a decimal integer"},
      {"shape=1x8x6x8", "shape=1x8x6x9", "shape"},
      {"call conv2d out=d_1_", "call conv2d out=d_2_", "d_2_"},
      {"pad=1 src", "pad=1 colour=red src", "unknown field"},
      {"output in=d_1_", "", "unknown keyword"},
      {"stride=512 exponent=6", "stride=500 exponent=6", "multiple of 16"},
  };
  for (const Broken& b : table) {
    std::string text = kGoodNet;
    const auto at = text.find(b.from);
    ASSERT_NE(at, std::string::npos) << b.from;
    text.replace(at, std::string(b.from).size(), b.to);
    write("net/network.net", text);
    const ProgramRun r = run_models(args());
    EXPECT_EQ(r.status, 1) << b.to;
    EXPECT_NE(r.err.find(b.says), std::string::npos) << b.to << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(result_)) << b.to;
  }
}

TEST_F(BadInput, FoldersAndTensorsThatDoNotFitAreRefused) {
  struct Bad {
    std::function<void(BadInput&)> make;
    const char* says;
  };
  const long wrong_shape[] = {1, 8, 8, 6};
  const Bad table[] = {
      {[](BadInput& t) { fs::remove(t.dir_ / "net/network.net"); }, "not a compiled network"},
      {[](BadInput& t) { t.write("net/network.json", "{\"input\": "); }, "JSON"},
      {[](BadInput& t) {
         t.write("net/network.json", R"({"input": {"shape": [1, 3, 6, 8]}})");
       },
       "shape"},
      {[&](BadInput& t) {
         std::vector<float> v(8 * 8 * 6);
         std::string e;
         kvra::write_float_npy(t.input_, wrong_shape, v.data(), &e);
       },
       "(1, 8, 8, 6)"},
      {[](BadInput& t) {
         // A float64 array of the right shape.
         std::FILE* f = std::fopen(t.input_.c_str(), "wb");
         const long shape[] = {1, 8, 6, 8};
         kvra::write_npy_header(f, shape, "<f8");
         const std::vector<double> v(8 * 6 * 8, 0.5);
         std::fwrite(v.data(), sizeof(double), v.size(), f);
         std::fclose(f);
       },
       "float32"},
      {[](BadInput& t) { t.write("in.npy", "not an array"); }, "not a .npy file"},
      {[](BadInput& t) { fs::remove(t.input_); }, "in.npy"},
      {[](BadInput& t) {
         // Tables on disk where the description asks for real ones: wrong length.
         std::string text = kGoodNet;
         text.erase(0, text.find('\n') + 1);
         const auto at = text.find(" trailer=");
         text.erase(at, text.find('\n', at) - at);
         t.write("net/network.net", text);
         t.write("net/network.tables", std::string(100, '\0'));
       },
       "592"},
  };
  for (const Bad& b : table) {
    SetUp();
    b.make(*this);
    const ProgramRun r = run_models(args());
    EXPECT_EQ(r.status, 1) << b.says;
    EXPECT_NE(r.err.find(b.says), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(result_)) << b.says;
  }
}

// The interpreter refuses a description missing its tables without the
// program, too: the file is named.
TEST(RuntimeLoad, MissingTablesFileIsNamed) {
  const std::string dir = fs::temp_directory_path() / ("runtime_missing_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string text = kGoodNet;
  text.erase(0, text.find('\n') + 1);  // real tables, which are not there
  std::ofstream(dir + "/n.net") << text;
  kvra::runtime::Network net;
  std::string error;
  EXPECT_FALSE(net.load_files(dir + "/n.net", "", &error));
  EXPECT_NE(error.find("n.tables"), std::string::npos) << error;
  fs::remove_all(dir);
}

}  // namespace

namespace {

// --check and --profile of a loaded network as JSON records: one per layer
// naming its map's ONNX tensor, then the totals; the text lines still go to
// standard output.
TEST_F(BadInput, CheckAndProfileRecordsNameEachLayersTensor) {
  std::string text = kGoodNet;
  // A second layer, a table activation on the first one's output.
  const std::string extra =
      "map d_2_ channels=8 stride=512 exponent=7 float=z\n"
      "set 2 entries=1\ntable 2 bytes=1 values=5\nbuild sigmoid_lut set=2 table=2\n"
      "call lut out=d_2_ in=d_1_ lut=2 size=keep channels=8 stride=512\n";
  text.insert(text.find("output "), extra);
  text.replace(text.find("output in=d_1_ exponent=5 float=y"), 33, "output in=d_2_ exponent=7 float=z");
  // Maps in write order: d_2_'s line after d_1_'s.
  write("net/network.net", text);
  write("net/network.json", R"({"input": {"name": "x", "shape": [1, 8, 6, 8]},
                                "outputs": [{"name": "z", "shape": [1, 8, 6, 8]}]})");
  const std::string records = (dir_ / "records.jsonl").string();
  const ProgramRun r = run_models(args() + " --check --profile --json " + records + " > " +
                                  (dir_ / "stdout.txt").string());
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream in(records);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 6u);  // two layers and the totals, for each kind
  EXPECT_EQ(lines[0]["record"], "check");
  EXPECT_EQ(lines[0]["driver"], "zorv_conv2d");
  EXPECT_EQ(lines[0]["float"], "y");
  EXPECT_EQ(lines[0]["twin"], true);
  EXPECT_EQ(lines[0]["within"], true);
  EXPECT_EQ(lines[1]["driver"], "zorv_lut");
  EXPECT_EQ(lines[1]["float"], "z");
  EXPECT_EQ(lines[1]["elements"], 8 * 6 * 8);
  EXPECT_EQ(lines[1]["differing"], 0);
  EXPECT_TRUE(lines[2]["index"].is_null());
  EXPECT_EQ(lines[2]["beyond"], 0);
  EXPECT_EQ(lines[3]["record"], "profile");
  EXPECT_EQ(lines[3]["macs"], 8 * 6 * 8 * 8 * 9);
  // The conv: one run per step of its row stream (one output group, one
  // input group): H + 2 pad + k - 1 = 6 + 2 + 2 steps.
  EXPECT_EQ(lines[3]["runs"], 10);
  EXPECT_EQ(lines[5]["runs"].get<long>(),
            lines[3]["runs"].get<long>() + lines[4]["runs"].get<long>());
  std::ifstream out(dir_ / "stdout.txt");
  const std::string printed((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  EXPECT_NE(printed.find("check layers=2 twins=2 beyond=0"), std::string::npos) << printed;
}

}  // namespace

namespace {

// Descriptions mutated at random (a number replaced, a word dropped, a line
// doubled) are refused with a message or, where they still make sense, run:
// never a crash or a stray access (the sanitizer build runs this too).
TEST(RuntimeLoad, MutatedDescriptionsAreRefusedOrRun) {
  ASSERT_EQ(ai_init(), 0);
  set_ram_map();
  std::mt19937 rng(2023);
  const std::string good = std::string(kGoodNet) +
                           "map d_2_ channels=8 stride=512 float=z\n"
                           "call maxpool2d out=d_2_ in=d_1_ set=2 size=keep kernel=3 channels=8 "
                           "step=2 pad=1 src_stride=512 dst_stride=512\n"
                           "set 2 entries=1\ntable 2 bytes=1 values=0\npoint set=2 table=2\n";
  const char* numbers[] = {"0", "1", "-1", "2", "3", "7", "8", "9", "15", "16", "255", "511",
                           "512", "4096", "99999", "-128", "x"};
  int accepted = 0;
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> words;
    std::string word;
    for (char ch : good) {
      if (ch == ' ' || ch == '\n') {
        if (!word.empty()) words.push_back(word);
        words.push_back(std::string(1, ch));
        word.clear();
      } else {
        word += ch;
      }
    }
    for (int m = 0; m < 1 + static_cast<int>(rng() % 3); ++m) {
      const std::size_t i = rng() % words.size();
      std::string& w = words[i];
      const auto eq = w.find('=');
      switch (rng() % 3) {
        case 0:
          if (eq != std::string::npos) w = w.substr(0, eq + 1) + numbers[rng() % std::size(numbers)];
          break;
        case 1:
          if (w != "\n") w.clear();
          break;
        case 2:
          words.insert(words.begin() + static_cast<long>(i), w);
          break;
      }
    }
    std::string text;
    for (const std::string& w : words) text += w;
    kvra::runtime::Network net;
    std::string error;
    if (!net.load_text(text, {}, "m.net", &error)) {
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(error.find('\n'), std::string::npos) << error;
      continue;
    }
    if (!net.set_up(ai_param, &error)) continue;
    ++accepted;
    testing::internal::CaptureStdout();
    net.run();
    testing::internal::GetCapturedStdout();  // the emulator may say what it refused
    std::vector<float> out(static_cast<std::size_t>(net.output_values(0)));
    net.read_output(0, out.data());
  }
  EXPECT_GT(accepted, 0) << "some mutations leave a runnable network";
  RecordProperty("accepted", accepted);
}

}  // namespace
