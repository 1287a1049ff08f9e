// The batch runner in this process's set-up: a list run gives each picture
// exactly the output tensor of a run of that picture alone (whatever ran in
// the worker before it), bad pictures and a killed worker fail alone, the
// records parse back and agree with the tensors, and outlined copies are
// saved where asked.

#include "app/batch/batch.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "app/draw/boxes.h"
#include "app/detect/coco_names.h"
#include "app/detect/detect.h"
#include "app/batch/json_record.h"
#include "model/yolox.h"
#include "tests/app/picture/bmp_util.h"

using namespace bmptest;
using nlohmann::json;

namespace {

// A bottom-up 24-bit picture whose samples follow (x, y) with a seed.
Bytes pattern_picture(int width, int height, int seed) {
  const int stride = (3 * width + 3) / 4 * 4;
  Bytes pixels(static_cast<std::size_t>(stride) * height, 0);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c)
        pixels[y * stride + 3 * x + c] = static_cast<uint8_t>(seed * (c + 1) + 3 * x + 5 * y);
  return info_bmp({.width = width, .height = height}, pixels);
}

struct BatchRun {
  int failures = -1;
  std::vector<int> order;  // indices in the order the sink saw them
  std::vector<kvra::PictureResult> results;
};

BatchRun run(const std::vector<std::string>& paths, kvra::BatchConfig config) {
  config.keep_tensor = true;
  BatchRun r;
  r.results.resize(paths.size());
  r.failures = kvra::run_batch(paths, config, [&](int index, const kvra::PictureResult& result) {
    r.order.push_back(index);
    r.results[index] = result;
  });
  return r;
}

// The pictures of the tests, written once: the demo picture; a picture whose
// data ends halfway, so that the rows it lacks must come out black, not as
// whatever the planes held before;
// a narrow picture taller than 512 rows, far smaller than the network's
// input; a missing file and a file that is not a BMP.
class Batch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(kvra::set_up_network());
    dir_ = new TempDir;
    const Bytes half = pattern_picture(416, 416, 7);
    write_file(dir_->file("truncated.bmp"),
               Bytes(half.begin(), half.begin() + 54 + (half.size() - 54) / 2));
    write_file(dir_->file("tall.bmp"), pattern_picture(60, 600, 11));
    write_file(dir_->file("broken.bmp"), Bytes{'h', 'e', 'l', 'l', 'o'});
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::string demo() { return KVRA_SOURCE_DIR "/pictures/astronaut.bmp"; }
  static std::string file(const char* name) { return dir_->file(name); }

  // The output tensor of each picture run alone, in a worker of its own.
  static const std::vector<int8_t>& alone(const std::string& path) {
    static std::map<std::string, std::vector<int8_t>> tensors;
    auto [it, fresh] = tensors.try_emplace(path);
    if (fresh) {
      const BatchRun r = run({path}, {});
      EXPECT_EQ(r.failures, 0) << path;
      it->second = r.results[0].tensor;
    }
    return it->second;
  }

  static TempDir* dir_;
};
TempDir* Batch::dir_ = nullptr;

// Every field of a successful record against the tensor it came from.
void expect_record_matches_tensor(const json& record, const std::vector<int8_t>& tensor,
                                  float conf) {
  ASSERT_EQ(tensor.size(), static_cast<std::size_t>(kvra::kOutputCells) * kvra::kCellBytes);
  static kvra::CellHit hits[kvra::kOutputCells];
  const int hit_count = kvra::find_cell_hits(tensor.data(), hits);
  ASSERT_EQ(record["cells"].size(), static_cast<std::size_t>(hit_count));
  for (int i = 0; i < hit_count; ++i) {
    const json& c = record["cells"][i];
    const int s = hits[i].cell_size;
    EXPECT_EQ(c["x"], hits[i].x);
    EXPECT_EQ(c["y"], hits[i].y);
    EXPECT_EQ(c["class"], hits[i].class_id);
    EXPECT_EQ(c["reliability"], hits[i].reliability);
    EXPECT_EQ(c["outline"], json({hits[i].x * s, hits[i].y * s, (hits[i].x + 1) * s,
                                  (hits[i].y + 1) * s}));
  }
  kvra::Box boxes[kvra::kMaxBoxes];
  const int box_count =
      kvra::decode_boxes(tensor.data(), parameter_output[0], conf, boxes, kvra::kMaxBoxes);
  ASSERT_EQ(record["boxes"].size(), static_cast<std::size_t>(box_count));
  for (int i = 0; i < box_count; ++i) {
    const json& b = record["boxes"][i];
    EXPECT_EQ(b["class"], boxes[i].class_id);
    EXPECT_EQ(b["name"], kvra::coco_class_name(boxes[i].class_id));
    EXPECT_NEAR(b["score"].get<double>(), boxes[i].score, 1e-6);
    EXPECT_EQ(b["x0"], boxes[i].x0);
    EXPECT_EQ(b["y0"], boxes[i].y0);
    EXPECT_EQ(b["x1"], boxes[i].x1);
    EXPECT_EQ(b["y1"], boxes[i].y1);
  }
  EXPECT_GT(record["time_ms"].get<double>(), 0.0);
}

TEST_F(Batch, ListRunGivesEveryPictureItsOwnTensorAndBadOnesFailAlone) {
  const std::vector<std::string> paths = {demo(), file("missing.bmp"), file("truncated.bmp"),
                                          file("broken.bmp"), file("tall.bmp")};
  kvra::BatchConfig config;
  config.jobs = 1;  // one worker runs them all, one after the other
  config.conf = 0.05f;
  const BatchRun r = run(paths, config);
  EXPECT_EQ(r.failures, 2);
  EXPECT_EQ(r.order, (std::vector<int>{0, 1, 2, 3, 4}));

  const bool failed[] = {false, true, false, true, false};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    const kvra::PictureResult& p = r.results[i];
    const json record = json::parse(p.record);
    EXPECT_EQ(record["path"], paths[i]);
    EXPECT_EQ(p.failed, failed[i]);
    EXPECT_EQ(p.text.rfind("Load " + paths[i] + " !\n", 0), 0u);
    if (failed[i]) {
      EXPECT_TRUE(p.tensor.empty());
      EXPECT_EQ(record.size(), 2u);
      EXPECT_EQ(p.messages, record["error"].get<std::string>() + "\n");
      continue;
    }
    EXPECT_TRUE(p.tensor == alone(paths[i])) << "the output tensor differs";
    expect_record_matches_tensor(record, p.tensor, config.conf);
    // The lines a single run prints, cell for cell.
    EXPECT_EQ(count_lines(p.text), 2 + static_cast<int>(record["cells"].size()));
  }
  EXPECT_NE(r.results[1].messages.find("cannot open"), std::string::npos);
  EXPECT_NE(r.results[3].messages.find("not a BMP"), std::string::npos);
  EXPECT_NE(r.results[2].messages.find("ends early"), std::string::npos);
  EXPECT_TRUE(json::parse(r.results[2].record).contains("warning"));

  // The region the network saw: all of the demo picture's top-left 416 x 416,
  // and of the tall picture its bottom 512 rows' top 416.
  const json demo_record = json::parse(r.results[0].record);
  EXPECT_EQ(demo_record["width"], 512);
  EXPECT_EQ(demo_record["height"], 512);
  EXPECT_EQ(demo_record["region"], json({{"x", 0}, {"y", 0}, {"width", 416}, {"height", 416}}));
  const json tall = json::parse(r.results[4].record);
  EXPECT_EQ(tall["width"], 60);
  EXPECT_EQ(tall["height"], 600);
  EXPECT_EQ(tall["region"], json({{"x", 0}, {"y", 88}, {"width", 60}, {"height", 416}}));
}

TEST_F(Batch, MoreJobsThanPicturesStillGiveEveryTensorInInputOrder) {
  const std::vector<std::string> paths = {file("tall.bmp"), demo()};
  kvra::BatchConfig config;
  config.jobs = 8;
  int progress_calls = 0;
  config.on_progress = [&](int done) { EXPECT_EQ(done, ++progress_calls); };
  const BatchRun r = run(paths, config);
  EXPECT_EQ(r.failures, 0);
  EXPECT_EQ(r.order, (std::vector<int>{0, 1}));
  EXPECT_EQ(progress_calls, 2);
  for (std::size_t i = 0; i < paths.size(); ++i)
    EXPECT_TRUE(r.results[i].tensor == alone(paths[i])) << paths[i];
}

TEST_F(Batch, AKilledWorkerFailsItsPictureAndTheRunGoesOn) {
  TempDir out;
  const std::vector<std::string> paths = {file("tall.bmp"), demo(), file("truncated.bmp")};
  kvra::BatchConfig config;
  config.jobs = 1;
  config.output_dir = out.path();
  config.before_picture = [](int index) {
    if (index == 1) raise(SIGKILL);
  };
  const BatchRun r = run(paths, config);
  EXPECT_EQ(r.failures, 1);
  EXPECT_EQ(r.order, (std::vector<int>{0, 1, 2}));
  ASSERT_TRUE(r.results[1].failed);
  const json killed = json::parse(r.results[1].record);
  EXPECT_NE(killed["error"].get<std::string>().find("died (signal 9"), std::string::npos)
      << killed;
  EXPECT_NE(r.results[1].messages.find("died"), std::string::npos);

  // The pictures before and after it were run and saved, by the first
  // worker and by the one that took its place.  A run that saves turns the
  // planes top-down before filling the tensor, one that does not (alone)
  // fills it from the planes as loaded: the tensors must not differ.
  EXPECT_TRUE(r.results[2].tensor == alone(paths[2]));
  EXPECT_TRUE(r.results[0].tensor == alone(paths[0]));
  EXPECT_NE(r.results[0].text.find("Save " + out.file("tall.bmp") + " !\n"), std::string::npos);
  for (const char* name : {"tall.bmp", "truncated.bmp"}) {
    const Loaded saved = load_memory(read_file(out.file(name)));
    EXPECT_EQ(saved.result, 1) << name << ": " << saved.messages;
  }
  EXPECT_EQ(load_memory(read_file(out.file("tall.bmp"))).height, 512);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(out.path()))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"tall.bmp", "truncated.bmp"}));
}

// A worker that runs out of memory on a picture fails that picture with the
// program's memory words and goes on; no exception leaves it (it would
// unwind into the parent's code that the fork copied).
TEST_F(Batch, APictureThatRunsOutOfMemoryFailsAloneInItsWorker) {
  const std::vector<std::string> paths = {file("tall.bmp"), file("tall.bmp"), demo()};
  kvra::BatchConfig config;
  config.jobs = 1;
  config.before_picture = [](int index) {
    if (index == 1) throw std::bad_alloc();
  };
  const BatchRun r = run(paths, config);
  EXPECT_EQ(r.failures, 1);
  EXPECT_EQ(r.order, (std::vector<int>{0, 1, 2}));
  ASSERT_TRUE(r.results[1].failed);
  EXPECT_EQ(json::parse(r.results[1].record)["error"], paths[1] + ": cannot get memory");
  EXPECT_EQ(r.results[1].messages, paths[1] + ": cannot get memory\n");
  EXPECT_TRUE(r.results[2].tensor == alone(paths[2]));
}

// keep_going saying no stops the run after that result: no later result
// reaches the sink, and the workers are ended.
TEST_F(Batch, KeepGoingSayingNoStopsTheRun) {
  const std::vector<std::string> paths(6, file("tall.bmp"));
  kvra::BatchConfig config;
  config.jobs = 2;
  int asked = 0;
  config.keep_going = [&] { return ++asked < 2; };
  const BatchRun r = run(paths, config);
  EXPECT_EQ(r.order, (std::vector<int>{0, 1}));
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(r.failures, 0);
}

TEST_F(Batch, ACopyThatCannotBeSavedFailsThePictureAndKeepsItsWarning) {
  TempDir out;
  // A folder where the copy would go.
  std::filesystem::create_directory(out.file("truncated.bmp"));
  kvra::BatchConfig config;
  config.output_dir = out.path();
  const BatchRun r = run({file("truncated.bmp")}, config);
  EXPECT_EQ(r.failures, 1);
  const kvra::PictureResult& p = r.results[0];
  EXPECT_TRUE(p.failed);
  const json record = json::parse(p.record);
  // The findings stay, the warning is still the loader's, and the error
  // says why the copy was not saved.
  EXPECT_TRUE(record.contains("cells"));
  EXPECT_NE(record["warning"].get<std::string>().find("ends early"), std::string::npos)
      << record["warning"];
  const std::string error = record["error"].get<std::string>();
  EXPECT_EQ(error, out.file("truncated.bmp") + ": cannot save: cannot replace the file: " +
                       std::strerror(EISDIR));
  EXPECT_NE(p.messages.find("ends early"), std::string::npos);
  EXPECT_NE(p.messages.find(error + "\n"), std::string::npos) << p.messages;
}

TEST_F(Batch, ACopyIsNeverSavedOverItsOwnPicture) {
  TempDir folder;
  const Bytes picture = pattern_picture(32, 32, 3);
  write_file(folder.file("own.bmp"), picture);
  kvra::BatchConfig config;
  config.output_dir = folder.path();
  const BatchRun r = run({folder.file("own.bmp")}, config);
  EXPECT_EQ(r.failures, 1);
  EXPECT_EQ(json::parse(r.results[0].record)["error"],
            folder.file("own.bmp") + ": cannot save: it is the picture itself");
  EXPECT_TRUE(read_file(folder.file("own.bmp")) == picture) << "the picture was replaced";
}

TEST_F(Batch, AnEmptyListRunsNothing) {
  int calls = 0;
  EXPECT_EQ(kvra::run_batch({}, {}, [&](int, const kvra::PictureResult&) { ++calls; }), 0);
  EXPECT_EQ(calls, 0);
}

}  // namespace
