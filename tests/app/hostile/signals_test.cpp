// SIGTERM, SIGINT and SIGHUP while the program holds temporaries: a
// worker's save under its temporary name, a dump's temporary folder.  The
// program (and its workers) must remove them, end with 128 + the signal's
// number, and leave the records already written whole.
//
// The moment is made certain, not hoped for: the test watches the folder
// with inotify, stops the process that created the temporary (SIGSTOP),
// checks that the temporary is still there, and only then sends the signal
// and lets the process go on.

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/hostile/spawned.h"
#include "tests/app/picture/bmp_util.h"

using namespace bmptest;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Names created in watched folders, as inotify reports them.
class Watcher {
 public:
  Watcher() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~Watcher() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool watch(const std::string& dir) {
    return fd_ >= 0 && inotify_add_watch(fd_, dir.c_str(), IN_CREATE) >= 0;
  }
  // The next name created in a watched folder, or "" past the deadline.
  std::string next(Clock::time_point deadline) {
    while (pending_.empty()) {
      if (Clock::now() > deadline) return "";
      alignas(inotify_event) char buffer[4096];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if (e->len > 0) pending_.push_back(e->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    std::string name = pending_.front();
    pending_.erase(pending_.begin());
    return name;
  }

 private:
  int fd_;
  std::vector<std::string> pending_;
};

// A line of /proc/<pid>/status, after its key.
std::string status_field(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  return "";
}

// Waits until `test` holds, for at most five seconds.
template <typename Test>
bool eventually(Test test) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!test()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool is_stopped(pid_t pid) { return status_field(pid, "State:").find('T') != std::string::npos; }

// Whether `sig` waits for `pid` (sent to the process: ShdPnd).
bool has_pending(pid_t pid, int sig) {
  const std::string mask = status_field(pid, "ShdPnd:");
  return !mask.empty() && (std::stoull(mask, nullptr, 16) >> (sig - 1) & 1) != 0;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  return names;
}

class Signals : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  TempDir dir_;
};

// A worker stopped while its save's temporary file exists; the signal goes
// to the program, which passes it to the worker.
TEST_P(Signals, AWorkersSaveLeavesNoTemporaryFile) {
  const int sig = GetParam();
  fs::copy_file(KVRA_SOURCE_DIR "/pictures/astronaut.bmp", dir_.file("p.bmp"));
  fs::create_directory(dir_.file("out"));
  Watcher watcher;
  ASSERT_TRUE(watcher.watch(dir_.file("out")));
  std::vector<std::string> args = {"--jobs", "1", "--json", "r.jsonl", "--output-dir", "out"};
  for (int i = 0; i < 40; ++i) args.push_back("p.bmp");
  Spawned run(dir_, args, "/dev/null");

  const auto deadline = Clock::now() + std::chrono::seconds(60);
  pid_t worker = -1;
  for (std::string name; worker < 0 && !(name = watcher.next(deadline)).empty();) {
    const std::size_t tmp = name.find(".tmp");
    if (tmp == std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name.substr(tmp + 4)));
    if (::kill(pid, SIGSTOP) != 0) continue;
    ASSERT_TRUE(eventually([&] { return is_stopped(pid); }));
    if (fs::exists(dir_.file("out/" + name))) {
      worker = pid;
    } else {
      ::kill(pid, SIGCONT);  // renamed already: the next picture's
    }
  }
  ASSERT_GT(worker, 0) << "no save seen under its temporary name";
  ASSERT_EQ(::kill(run.pid(), sig), 0);
  EXPECT_TRUE(eventually([&] { return has_pending(worker, sig); }))
      << "the program did not pass the signal on to its worker";
  ::kill(worker, SIGCONT);
  const Ending end = run.wait(60);
  EXPECT_FALSE(end.timed_out);
  EXPECT_EQ(end.signal, 0);
  EXPECT_EQ(end.status, 128 + sig);
  for (const std::string& name : names_in(dir_.file("out")))
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  EXPECT_TRUE(eventually([&] { return ::kill(worker, 0) != 0 && errno == ESRCH; }))
      << "the worker outlived the program";
  const std::string records = text_of(dir_.file("r.jsonl"));
  if (!records.empty()) {
    EXPECT_EQ(records.back(), '\n');
  }
  for (const std::string& line : lines_of(records))
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
}

// The dump's temporary folder, beside a new folder and inside an existing
// one, with its first files written.
TEST_P(Signals, ADumpLeavesNoTemporaryFolder) {
  const int sig = GetParam();
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "into an existing folder" : "into a new folder");
    TempDir dir;
    write_file(dir.file("in.bmp"), info_bmp({.width = 4, .height = 4}, Bytes(48, 0x40)));
    if (existing) {
      fs::create_directory(dir.file("D"));
      write_file(dir.file("D/keep.txt"), Bytes{'k'});
    }
    const std::string parent = existing ? dir.file("D") : dir.path();
    Watcher watcher;
    ASSERT_TRUE(watcher.watch(parent));
    Spawned run(dir, {"--dump", "D", "in.bmp"}, "/dev/null");

    const auto deadline = Clock::now() + std::chrono::seconds(60);
    std::string temp;
    for (std::string name; temp.empty() && !(name = watcher.next(deadline)).empty();)
      if (name.find(".models-dump-") != std::string::npos) temp = parent + "/" + name;
    ASSERT_FALSE(temp.empty()) << "no temporary folder seen";
    ASSERT_TRUE(watcher.watch(temp));
    ASSERT_FALSE(watcher.next(deadline).empty()) << "nothing written into " << temp;
    ASSERT_EQ(::kill(run.pid(), SIGSTOP), 0);
    int raw = 0;
    ASSERT_EQ(::waitpid(run.pid(), &raw, WUNTRACED), run.pid());
    ASSERT_TRUE(WIFSTOPPED(raw));
    ASSERT_TRUE(fs::is_directory(temp)) << "the dump finished before the stop";
    ::kill(run.pid(), sig);
    ::kill(run.pid(), SIGCONT);
    const Ending end = run.wait(60);
    EXPECT_FALSE(end.timed_out);
    EXPECT_EQ(end.signal, 0);
    EXPECT_EQ(end.status, 128 + sig);
    EXPECT_FALSE(fs::exists(temp));
    if (existing) {
      EXPECT_EQ(names_in(dir.file("D")), std::vector<std::string>{"keep.txt"});
    } else {
      EXPECT_FALSE(fs::exists(dir.file("D")));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(TerminationSignals, Signals, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

}  // namespace
