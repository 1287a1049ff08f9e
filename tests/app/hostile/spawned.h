// The built program started in a test's folder without a shell, so that a
// test can close its standard output, signal it while it runs, and stop it
// (with its workers) if it hangs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/picture/bmp_util.h"

namespace bmptest {

// How a started program ended.
struct Ending {
  bool timed_out = false;
  int status = -1;  // exit status, or -1
  int signal = 0;   // the signal that ended it, or 0
};

class Spawned {
 public:
  // Starts models with `args` in `dir`: standard input from /dev/null,
  // standard output into `out` (a file of the folder unless it starts with
  // /; empty: closed), standard error into stderr.txt.  It runs in a
  // process group of its own with the termination signals at their
  // defaults and none blocked, as from a shell.
  // With `close_input`, standard input is closed instead.
  Spawned(const TempDir& dir, const std::vector<std::string>& args, const std::string& out,
          bool close_input = false)
      : dir_(dir) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addchdir_np(&files, dir.path().c_str());
    if (close_input)
      posix_spawn_file_actions_addclose(&files, 0);
    else
      posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    if (out.empty())
      posix_spawn_file_actions_addclose(&files, 1);
    else
      posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, 2, "stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    const std::string program = KVRA_BINARY_DIR "/models";
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &files, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
  }

  // Whatever is left of the group (workers of a program that died) goes.
  ~Spawned() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      if (!ended_) ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // Waits up to `seconds` for the end; past them kills the group.
  Ending wait(double seconds = 120) {
    Ending e;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int raw = 0;
    for (;;) {
      const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &raw, 0);
        e.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ended_ = true;
    if (WIFEXITED(raw)) e.status = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) e.signal = WTERMSIG(raw);
    return e;
  }

  std::string err() const {
    const Bytes b = read_file(dir_.file("stderr.txt"));
    return std::string(b.begin(), b.end());
  }

 private:
  const TempDir& dir_;
  pid_t pid_ = -1;
  bool ended_ = false;
};

inline std::string text_of(const std::string& path) {
  const Bytes b = read_file(path);
  return std::string(b.begin(), b.end());
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

}  // namespace bmptest
