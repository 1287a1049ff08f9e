// models --dump, --check and --profile on the demo picture, run as the
// program: the dump read back (by this test and by numpy) against the
// generated layer table and the output tensor the program decodes; the
// check of the shipped network; and the dump folders that cannot be used.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/app/diagnostics/files.h"

#include "model/yolox.h"
#include "tests/sanitized.h"

namespace {

namespace fs = std::filesystem;

using kvra_test::kSanitized;

const char* const kDemo = KVRA_SOURCE_DIR "/pictures/astronaut.bmp";

using diagnostics_test::read_text;

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// A fresh folder per test, removed afterwards.
class ProgramDiagnostics : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kvra_diag_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  ProgramRun models(const std::string& arguments) {
    const std::string command = "cd '" + dir_.string() + "' && '" KVRA_BINARY_DIR "/models' " +
                                arguments + " > stdout.txt 2> stderr.txt";
    const int raw = std::system(command.c_str());
    ProgramRun r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = read_text(dir_ / "stdout.txt");
    r.err = read_text(dir_ / "stderr.txt");
    return r;
  }

  // Everything in the folder but the program's own output files.
  std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (name != "stdout.txt" && name != "stderr.txt") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(ProgramDiagnostics, DumpOfTheDemoPassReadsBackAgainstThePlan) {
  const ProgramRun r = models("--dump maps/demo '" + std::string(kDemo) + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Dump maps/demo !\n"), std::string::npos);
  const fs::path dump = dir_ / "maps/demo";

  const nlohmann::json manifest = nlohmann::json::parse(read_text(dump / "manifest.json"));
  const nlohmann::json& layers = manifest.at("layers");
  ASSERT_EQ(layers.size(), static_cast<size_t>(kModelCalls));
  for (int i = 0; i < kModelCalls; ++i) {
    const kvra::LayerCall& call = kModelLayers[i];
    const nlohmann::json& e = layers[static_cast<size_t>(i)];
    SCOPED_TRACE(call.out.name);
    EXPECT_EQ(e.at("index"), call.index);
    EXPECT_EQ(e.at("driver"), call.driver);
    EXPECT_EQ(e.at("map"), call.out.name);
    EXPECT_EQ(e.at("shape"), nlohmann::json({call.out.channels, call.out.height, call.out.width}));
    EXPECT_EQ(e.at("exponent"), call.out.exponent);
    EXPECT_EQ(e.at("scale").get<double>(), std::ldexp(1.0, call.out.exponent - 7));
    ASSERT_EQ(e.at("inputs").size(), static_cast<size_t>(call.inputs));
    EXPECT_EQ(e.at("inputs")[0], call.in[0].name);
    // The map's file: an .npy header naming int8 and the shape, then
    // C * H * W bytes.
    const std::string file = read_text(dump / e.at("file").get<std::string>());
    ASSERT_GT(file.size(), 10u);
    EXPECT_EQ(file.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
    const std::size_t header = static_cast<unsigned char>(file[8]) +
                               256u * static_cast<unsigned char>(file[9]);
    EXPECT_EQ((10 + header) % 64, 0u);
    const std::string dict = file.substr(10, header);
    char shape[80];
    std::snprintf(shape, sizeof shape, "'shape': (%d, %d, %d)", call.out.channels,
                  call.out.height, call.out.width);
    EXPECT_NE(dict.find("'descr': '|i1'"), std::string::npos) << dict;
    EXPECT_NE(dict.find(shape), std::string::npos) << dict;
    EXPECT_EQ(file.size() - 10 - header,
              static_cast<std::size_t>(call.out.channels) * call.out.height * call.out.width);
  }
  // One map against the generated plan, by hand: the first convolution.
  EXPECT_EQ(layers[0].at("map"), "d_1_");
  EXPECT_EQ(layers[0].at("shape"), nlohmann::json({12, 208, 208}));
  EXPECT_EQ(layers[0].at("scale"), 0.0625);
  EXPECT_EQ(layers[0].at("float"), "t418");
  EXPECT_EQ(layers[0].at("inputs"), nlohmann::json({"input"}));
  EXPECT_EQ(manifest.at("input").at("shape"), nlohmann::json({3, 416, 416}));
  EXPECT_EQ(manifest.at("input").at("scale"), 2.0);
  EXPECT_EQ(manifest.at("output").at("shape"), nlohmann::json({3549, 85}));
  EXPECT_EQ(manifest.at("output").at("exponent"), parameter_output[0]);

  // Exactly the manifest's files, nothing left over from the temporary folder.
  EXPECT_EQ(entries(dump).size(), static_cast<size_t>(kModelCalls) + 3);
  EXPECT_EQ(entries(dir_ / "maps"), std::vector<std::string>({"demo"}));

  // numpy reads every file back with the manifest's shape; the output tensor
  // is the one the program decodes (the integer model's, bit for bit) and is
  // the last map read in cell order.
  if (std::system("/usr/bin/python3 -c 'import numpy' 2> /dev/null") != 0)
    GTEST_SKIP() << "numpy is not installed for /usr/bin/python3: the .npy files were not read back";
  const std::string script =
      "import json, sys, numpy as np\n"
      "d = sys.argv[1]\n"
      "m = json.load(open(d + '/manifest.json'))\n"
      "for e in m['layers'] + [m['input'], m['output']]:\n"
      "    a = np.load(d + '/' + e['file'])\n"
      "    assert a.dtype == np.int8 and list(a.shape) == e['shape'], e\n"
      "out = np.load(d + '/output.npy')\n"
      "cells = np.fromfile(sys.argv[2], dtype=np.int8).reshape(out.shape)\n"
      "assert (out == cells).all(), 'output tensor'\n"
      "last = np.load(d + '/' + m['layers'][-1]['file'])\n"
      "assert (last[:, 0, :].T == out).all(), 'last map'\n"
      "print('ok')\n";
  std::ofstream(dir_ / "read_back.py") << script;
  const std::string command = "/usr/bin/python3 '" + (dir_ / "read_back.py").string() + "' '" +
                              dump.string() + "' '" KVRA_SOURCE_DIR
                              "/tests/data/model/astronaut_cells.bin' > '" +
                              (dir_ / "numpy.txt").string() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << read_text(dir_ / "numpy.txt");
}

TEST_F(ProgramDiagnostics, ShippedNetworkAgreesWithItsTwinsAndProfiles) {
  if (kSanitized) GTEST_SKIP() << "the twins of the whole network take minutes under the sanitizers";
  const ProgramRun r = models("--check --profile --boxes '" + std::string(kDemo) + "'");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("BEYOND"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("check layers=184 twins=143 beyond=0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("check 1 zorv_conv2d elements=519168 differing=0 largest=0 within rounding\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("\ntotal runs="), std::string::npos);
  EXPECT_NE(r.out.find("\nbox class=0 "), std::string::npos) << "--boxes still works";
}

TEST_F(ProgramDiagnostics, UnusableDumpFolderStopsWithOneLineAndLeavesNothing) {
  std::ofstream(dir_ / "a_file") << "not a folder";
  struct Case {
    const char* what;
    std::string dump;
  };
  const Case cases[] = {
      {"a file in its place", "a_file"},
      {"under a file", "a_file/maps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = entries(dir_);
    const ProgramRun r = models("--dump '" + c.dump + "' '" + std::string(kDemo) + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("models: cannot dump into '" + c.dump + "'"), std::string::npos) << r.err;
    EXPECT_EQ(entries(dir_), before);
    EXPECT_EQ(read_text(dir_ / "a_file"), "not a folder");
  }

  // A picture that cannot be read: its own message, and the dump started
  // for it is gone again.
  const auto before = entries(dir_);
  const ProgramRun r = models("--dump maps missing.bmp");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(entries(dir_), before);

  // A folder in the way of the last file written: no file of the dump is
  // moved into the existing folder, not even those before it.
  fs::create_directories(dir_ / "held" / "manifest.json");
  const ProgramRun held = models("--dump held '" + std::string(kDemo) + "'");
  EXPECT_EQ(held.status, 1);
  EXPECT_NE(held.err.find("models: cannot dump into 'held': moving manifest.json: " +
                          std::string(std::strerror(EISDIR)) + "\n"),
            std::string::npos)
      << held.err;
  EXPECT_EQ(entries(dir_ / "held"), std::vector<std::string>({"manifest.json"}));
}

TEST_F(ProgramDiagnostics, UnwritableDumpFolderStopsWithOneLine) {
  // Permissions do not stop root; sysfs refuses new files to everyone.
  fs::path locked = dir_ / "locked";
  if (geteuid() == 0) {
    locked = "/sys/kernel";
    if (!fs::is_directory(locked)) GTEST_SKIP() << "running as root without " << locked;
  } else {
    fs::create_directory(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  }
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(locked)) names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = listing();
  const ProgramRun r = models("--dump '" + locked.string() + "' '" + std::string(kDemo) + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(listing(), before);
}

// The quantisation debugger on the demo pass's dump, where the float network
// and the Python packages it needs are at hand.
TEST_F(ProgramDiagnostics, CompareFloatRanksEveryMapWithAFloatTensor) {
  const fs::path onnx = KVRA_SOURCE_DIR "/../shared/models/yolox_nano_lite_relu.onnx";
  if (!fs::exists(onnx)) GTEST_SKIP() << onnx << " is not here";
  if (std::system("/usr/bin/python3 -c 'import numpy, onnx, PIL' 2> /dev/null") != 0)
    GTEST_SKIP() << "/usr/bin/python3 lacks numpy, onnx or PIL";
  ASSERT_EQ(models("--dump demo '" + std::string(kDemo) + "'").status, 0);
  const std::string command = "/usr/bin/python3 '" KVRA_SOURCE_DIR
                              "/tools/quantise/compare_float.py' '" + (dir_ / "demo").string() +
                              "' '" + kDemo + "' --shared '" KVRA_SOURCE_DIR "/../shared' > '" +
                              (dir_ / "compare.txt").string() + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << read_text(dir_ / "compare.txt");

  int with_float = 0;
  for (const kvra::LayerCall& call : kModelLayers) with_float += call.out.float_name != nullptr;
  std::istringstream lines(read_text(dir_ / "compare.txt"));
  std::string line;
  int rows = 0, marks = 0;
  double first_layer_db = -1;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    int call = 0;
    std::string map, driver, tensor;
    double db = 0;
    if (!(words >> call >> map >> driver >> tensor >> db)) continue;
    ++rows;
    marks += line.find("<- first below the threshold") != std::string::npos;
    EXPECT_EQ(map, kModelLayers[call - 1].out.name);
    EXPECT_EQ(tensor, kModelLayers[call - 1].out.float_name);
    if (call == 1) first_layer_db = db;
  }
  EXPECT_EQ(rows, with_float);
  EXPECT_EQ(marks, 1);
  // The first layer reads the exact input: only its own int8 step stands
  // between it and the float network.  A wrong scale in the manifest (a
  // factor of two) would bring this near 0 dB.
  EXPECT_GT(first_layer_db, 25.0);

  // Another picture than the dump's: a warning, and the maps still ranked
  // against the float network run on the dump's own input.
  const std::string other = "/usr/bin/python3 '" KVRA_SOURCE_DIR
                            "/tools/quantise/compare_float.py' '" + (dir_ / "demo").string() +
                            "' '" KVRA_SOURCE_DIR "/tests/data/bmp/core24.bmp' --shared '"
                            KVRA_SOURCE_DIR "/../shared' > '" + (dir_ / "other.txt").string() +
                            "' 2>&1";
  ASSERT_EQ(std::system(other.c_str()), 0) << read_text(dir_ / "other.txt");
  const std::string other_text = read_text(dir_ / "other.txt");
  EXPECT_NE(other_text.find("is not the input of this dump"), std::string::npos) << other_text;
  // Against the other picture the very first map would fall below.
  EXPECT_EQ(other_text.find("in graph order: call 1 ("), std::string::npos) << other_text;

  // A picture it cannot read: one line and status 1, not a traceback.
  const std::string missing = "/usr/bin/python3 '" KVRA_SOURCE_DIR
                              "/tools/quantise/compare_float.py' '" + (dir_ / "demo").string() +
                              "' '" + (dir_ / "missing.bmp").string() +
                              "' --shared '" KVRA_SOURCE_DIR "/../shared' 2> '" +
                              (dir_ / "missing.txt").string() + "'";
  const int raw = std::system(missing.c_str());
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1) << raw;
  const std::string message = read_text(dir_ / "missing.txt");
  EXPECT_EQ(message.rfind("compare_float: cannot read the picture ", 0), 0u) << message;
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
}

}  // namespace
