#include "app/batch/batch_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "app/batch/batch.h"
#include "app/cli/progress.h"
#include "app/cli/standard_output.h"
#include "app/picture/fd_io.h"
#include "app/picture/temporaries.h"

namespace kvra {
namespace {

// The pictures named on the command line, then those of the list, read
// piece by piece: a list that never ends (/dev/zero) meets a line's bound
// or a NUL byte soon, not the end of memory.
bool collect_paths(const Options& options, std::vector<std::string>* paths) {
  *paths = options.paths;
  if (options.list.empty()) return true;
  const bool from_stdin = options.list == "-";
  std::FILE* f = from_stdin ? stdin : std::fopen(options.list.c_str(), "rb");
  std::string why;
  if (f == nullptr) {
    why = std::strerror(errno);
  } else {
    ListReader list(paths);
    char chunk[65536];
    std::size_t n;
    bool ok = true;
    while (ok && (n = std::fread(chunk, 1, sizeof chunk, f)) > 0) ok = list.feed(chunk, n);
    if (ok && std::ferror(f) != 0) why = std::strerror(errno);
    if (ok && why.empty() && !list.finish()) ok = false;
    if (!ok) why = list.error();
    if (!from_stdin) std::fclose(f);
  }
  if (why.empty()) return true;
  std::fprintf(stderr, "models: cannot read the list %s: %s\n", options.list.c_str(), why.c_str());
  return false;
}

// Where the records go: nothing, standard output or a file.  Each record
// goes out in one write, whole or (in a regular file) not at all, and the
// first that fails stops the run.
class RecordFile {
 public:
  bool open(const std::string& name) {
    name_ = name;
    if (name.empty()) return true;
    if (name == "-") {
      fd_ = STDOUT_FILENO;
      to_stdout_ = true;
      return true;
    }
    // A device, a FIFO or a socket is written as it stands; open() refuses
    // a folder (EISDIR).
    fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return failed(errno);
    struct stat st {};
    regular_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    return true;
  }
  bool to_stdout() const { return to_stdout_; }

  // False once a record could not be written (after a message for a file;
  // on standard output finish_standard_output() reports the loss).
  bool write(const std::string& record) {
    if (broken_) return false;
    if (fd_ < 0) return true;
    std::string line = record;
    line += '\n';
    if (to_stdout_) {
      broken_ = !write_standard_output_whole(line.data(), line.size());
      return !broken_;
    }
    // In a regular file a termination signal waits for the record, and a
    // record written in part is taken back.
    std::optional<TerminationDeferred> deferred;
    if (regular_) deferred.emplace();
    if (write_all(fd_, line.data(), line.size())) {
      whole_ += static_cast<off_t>(line.size());
      return true;
    }
    const int error = errno;
    if (regular_) ::ftruncate(fd_, whole_);
    close_fd();
    broken_ = true;
    return failed(error);
  }

  // Closes the file; false after a message if anything was lost.  Records
  // on standard output are the run's printed lines: the exit status's check
  // of standard output (finish_standard_output) reports their loss.
  bool close() {
    if (fd_ < 0 || to_stdout_) {
      fd_ = -1;
      return true;
    }
    return close_fd() || failed(errno);
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool to_stdout_ = false;
  bool regular_ = false;
  bool broken_ = false;  // a record could not be written
  off_t whole_ = 0;      // bytes of whole records written

  bool close_fd() {
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return closed;
  }
  bool failed(int error) {
    std::fprintf(stderr, "models: cannot write the records to %s: %s\n", name_.c_str(),
                 std::strerror(error));
    return false;
  }
};

// Two pictures of the same name in different folders (or a.png beside
// a.jpg) would be saved over each other: the run is refused before it
// starts, with one line per clash.  Returns false if there is any.
bool output_names_distinct(const std::vector<std::string>& paths, const std::string& dir) {
  if (dir.empty()) return true;
  std::map<std::string, const std::string*> first;
  bool distinct = true;
  for (const std::string& path : paths) {
    const auto [it, fresh] = first.try_emplace(output_path(dir, path), &path);
    // One picture named twice ("a.jpg", "./a.jpg") is saved twice alike.
    std::error_code same_error;
    if (!fresh && *it->second != path &&
        !std::filesystem::equivalent(*it->second, path, same_error)) {
      std::fprintf(stderr, "models: %s and %s would both be saved as %s\n", it->second->c_str(),
                   path.c_str(), it->first.c_str());
      distinct = false;
    }
  }
  return distinct;
}

}  // namespace

ListReader::ListReader(std::vector<std::string>* paths) : paths_(paths) {}

bool ListReader::feed(const char* data, std::size_t size) {
  if (!error_.empty()) return false;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (c == '\n') {
      end_line();
      continue;
    }
    if (c == '\0') return refuse("holds a NUL byte");
    if (line_.size() == kMaxListLine) {
      return refuse("is longer than " + std::to_string(kMaxListLine) + " bytes");
    }
    line_ += c;
  }
  return true;
}

bool ListReader::finish() {
  if (!error_.empty()) return false;
  if (!line_.empty()) end_line();
  return true;
}

void ListReader::end_line() {
  ++number_;
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  if (!line_.empty()) paths_->push_back(line_);
  line_.clear();
}

bool ListReader::refuse(const std::string& what) {
  error_ = "line " + std::to_string(number_ + 1) + " " + what;
  return false;
}

bool append_listed_paths(const std::string& text, std::vector<std::string>* paths) {
  ListReader list(paths);
  return list.feed(text.data(), text.size()) && list.finish();
}

int run_command(const Options& options) {
  std::vector<std::string> paths;
  if (!collect_paths(options, &paths)) return 1;
  if (!output_names_distinct(paths, options.output_dir)) {
    std::fprintf(stderr, "models: nothing was run (rename the pictures, or save them apart)\n");
    return 1;
  }
  // The folder first: the records may go into it.
  if (!options.output_dir.empty()) {
    std::error_code error;
    std::filesystem::create_directories(options.output_dir, error);
    if (error) {
      std::fprintf(stderr, "models: cannot make the folder %s: %s\n", options.output_dir.c_str(),
                   error.message().c_str());
      return 1;
    }
  }
  RecordFile records;
  if (!records.open(options.json)) return 1;
  if (!set_up_network()) return 1;  // it has said why

  BatchConfig config;
  config.jobs = options.jobs > 0 ? options.jobs : usable_cores();
  config.conf = options.conf;
  config.boxes = options.boxes;
  config.cells = !options.no_cells;
  config.draw_cells = !options.boxes || options.cells;
  config.fit = options.fit;
  config.text = !records.to_stdout();
  config.worker_output_to_stderr = records.to_stdout();
  config.output_dir = options.output_dir;

  if (config.text) std::printf("*** YOLOX(KVRA) ***\n");
  ProgressLine progress(stderr, static_cast<int>(paths.size()), stderr_is_terminal());
  const auto start = std::chrono::steady_clock::now();
  config.on_progress = [&](int done) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    progress.update(done, elapsed.count());
  };
  // The line gives way to messages, and to text for the same terminal.
  const bool text_on_terminal = isatty(STDOUT_FILENO) == 1;
  bool records_whole = true;
  config.keep_going = [&] { return records_whole; };
  int reported = 0;  // pictures whose result came back
  const int failed = run_batch(paths, config, [&](int, const PictureResult& r) {
    ++reported;
    const bool interrupts = !r.messages.empty() || (text_on_terminal && !r.text.empty());
    if (interrupts) progress.clear();
    // The lines first: a picture's "Load" comes before what went wrong.
    std::fputs(r.text.c_str(), stdout);
    flush_standard_output();
    std::fputs(r.messages.c_str(), stderr);
    records_whole = records.write(r.record);
    if (interrupts) progress.restore();
  });
  progress.clear();
  const bool written = records.close() && records_whole;
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const int total = static_cast<int>(paths.size());
  if (total > 0)
    std::fprintf(stderr, "models: %d picture%s: %d done, %d failed, %.1f s%s\n", total,
                 total == 1 ? "" : "s", reported - failed, failed, elapsed.count(),
                 reported < total ? " (stopped before the rest)" : "");
  return failed == 0 && written ? 0 : 1;
}

}  // namespace kvra
