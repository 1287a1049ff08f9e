#include "app/picture/temporaries.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace kvra {
namespace {

constexpr int kTermination[] = {SIGTERM, SIGINT, SIGHUP};

enum Kind : int { kFree = 0, kFile = 1, kFolder = 2 };

struct Temporary {
  volatile sig_atomic_t kind = kFree;
  char path[PATH_MAX];
};

// A save and a dump at most at once; a few more for safety.
Temporary temporaries[8];

// As many as there can be workers at once.
constexpr int kChildren = 1024;
volatile pid_t children[kChildren];

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kTermination) sigaddset(&set, sig);
  return set;
}

// The kernel's directory entry, as getdents64 returns it.
struct DirectoryEntry {
  uint64_t inode;
  int64_t next;
  unsigned short length;
  unsigned char type;
  char name[1];
};

// Removes the files in `path` and then the folder, with system calls only.
void empty_and_remove(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    alignas(8) static char entries[8192];
    // Removing entries while reading the folder may hide some from this
    // pass; the next one finds them.
    for (int pass = 0; pass < 4; ++pass) {
      ::lseek(fd, 0, SEEK_SET);
      bool removed = false;
      for (;;) {
        const long n = ::syscall(SYS_getdents64, fd, entries, sizeof entries);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
          const auto* e = reinterpret_cast<const DirectoryEntry*>(entries + at);
          at += e->length;
          const char* name = e->name;
          if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
          removed |= ::unlinkat(fd, name, 0) == 0;
        }
      }
      if (!removed) break;
    }
    ::close(fd);
  }
  ::rmdir(path);
}

void remove_all_temporaries() {
  for (Temporary& t : temporaries) {
    if (t.kind == kFile) ::unlink(t.path);
    if (t.kind == kFolder) empty_and_remove(t.path);
    t.kind = kFree;
  }
}

void on_termination(int sig) {
  remove_all_temporaries();
  for (volatile pid_t& pid : children)
    if (pid > 0) ::kill(pid, sig);
  for (volatile pid_t& pid : children) {
    if (pid <= 0) continue;
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = 0;
  }
  ::_exit(128 + sig);
}

int enter(const char* path, Kind kind) {
  const std::size_t length = std::strlen(path);
  if (length >= PATH_MAX) return -1;
  for (int slot = 0; slot < static_cast<int>(std::size(temporaries)); ++slot) {
    Temporary& t = temporaries[slot];
    if (t.kind != kFree) continue;
    std::memcpy(t.path, path, length + 1);
    // The path is whole before the entry counts, even for a handler that
    // came with the signals not blocked.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t.kind = kind;
    return slot;
  }
  return -1;
}

}  // namespace

void install_termination_handler() {
  struct sigaction action {};
  action.sa_handler = on_termination;
  action.sa_mask = termination_set();
  for (const int sig : kTermination) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
}

TerminationDeferred::TerminationDeferred() {
  const sigset_t set = termination_set();
  ::sigprocmask(SIG_BLOCK, &set, &saved_);
}

TerminationDeferred::~TerminationDeferred() { ::sigprocmask(SIG_SETMASK, &saved_, nullptr); }

void remove_temporaries() {
  const TerminationDeferred deferred;
  remove_all_temporaries();
}

int register_temporary_file(const char* path) { return enter(path, kFile); }

int register_temporary_folder(const char* path) { return enter(path, kFolder); }

void forget_temporary(int slot) {
  if (slot >= 0 && slot < static_cast<int>(std::size(temporaries))) temporaries[slot].kind = kFree;
}

void register_child(pid_t pid) {
  for (volatile pid_t& p : children)
    if (p <= 0) {
      p = pid;
      return;
    }
}

void forget_child(pid_t pid) {
  for (volatile pid_t& p : children)
    if (p == pid) p = 0;
}

void forget_all_children() {
  for (volatile pid_t& p : children) p = 0;
}

}  // namespace kvra
