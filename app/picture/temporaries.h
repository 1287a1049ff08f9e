// What a process must not leave behind when SIGTERM, SIGINT or SIGHUP ends
// it: its temporary files (a save's "<name>.tmp<pid>-<n>"), its temporary
// folders (a dump's) and its worker processes.
//
// install_termination_handler() sets a handler for the three signals (one
// that was ignored when the program started stays ignored, as under nohup).
// The handler does only what is safe inside a signal handler: it removes
// every file and folder in a fixed table, sends the same signal to every
// child in another and waits for them, and ends the process with status
// 128 + the signal's number.
//
// The tables are changed with the signals blocked (TerminationDeferred),
// so that the handler never sees half an entry, and so that a file that has
// just been created, or a temporary renamed to its final name, is in the
// table exactly while it is a temporary.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace kvra {

void install_termination_handler();

// Blocks SIGTERM, SIGINT and SIGHUP for its lifetime; a signal that comes
// meanwhile is handled when it ends.
class TerminationDeferred {
 public:
  TerminationDeferred();
  ~TerminationDeferred();
  TerminationDeferred(const TerminationDeferred&) = delete;
  TerminationDeferred& operator=(const TerminationDeferred&) = delete;

 private:
  sigset_t saved_;
};

// Enters a temporary file, or a folder that the handler empties (of files)
// and removes; returns the entry's number, or -1 when the table is full or
// the path is longer than a path can be.  Call with the signals blocked.
int register_temporary_file(const char* path);
int register_temporary_folder(const char* path);
// Takes entry `slot` out (-1: nothing).  Call with the signals blocked.
void forget_temporary(int slot);

// Removes every registered temporary now, as the handler does, without
// asking for memory (for an exit after std::bad_alloc).
void remove_temporaries();

// Children to stop and wait for.  Call with the signals blocked.
void register_child(pid_t pid);
void forget_child(pid_t pid);
// In a new child: the parent's children are not its own to stop.
void forget_all_children();

}  // namespace kvra
