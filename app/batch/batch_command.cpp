#include "app/batch/batch_command.h"

#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "app/batch/batch.h"
#include "app/cli/progress.h"
#include "app/cli/standard_output.h"

namespace kvra {
namespace {

bool read_stream(std::FILE* f, std::string* text) {
  char chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text->append(chunk, n);
  return std::ferror(f) == 0;
}

// The pictures named on the command line, then those of the list.
bool collect_paths(const Options& options, std::vector<std::string>* paths) {
  *paths = options.paths;
  if (options.list.empty()) return true;
  const bool from_stdin = options.list == "-";
  std::FILE* f = from_stdin ? stdin : std::fopen(options.list.c_str(), "rb");
  std::string text;
  const bool ok = f != nullptr && read_stream(f, &text);
  const int error = errno;
  if (f != nullptr && !from_stdin) std::fclose(f);
  if (!ok) {
    std::fprintf(stderr, "models: cannot read the list %s: %s\n", options.list.c_str(),
                 std::strerror(error));
    return false;
  }
  append_listed_paths(text, paths);
  return true;
}

// Where the records go: nothing, standard output or a file.
class RecordFile {
 public:
  bool open(const std::string& name) {
    name_ = name;
    if (name.empty()) return true;
    if (name == "-") {
      file_ = stdout;
      return true;
    }
    file_ = std::fopen(name.c_str(), "w");
    if (file_ == nullptr) return failed(errno);
    return true;
  }
  bool to_stdout() const { return file_ == stdout; }
  void write(const std::string& record) {
    if (file_ == nullptr) return;
    std::fputs(record.c_str(), file_);
    std::fputc('\n', file_);
    if (to_stdout())
      flush_standard_output();
    else
      std::fflush(file_);
  }
  // Closes the file; false after a message if anything was lost.  Records
  // on standard output are the run's printed lines: the exit status's check
  // of standard output (finish_standard_output) reports their loss.
  bool close() {
    if (file_ == nullptr) return true;
    if (to_stdout()) {
      file_ = nullptr;
      return true;
    }
    const bool ok = std::ferror(file_) == 0;
    const int error = errno;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!ok || !closed) return failed(ok ? errno : error);
    return true;
  }

 private:
  std::string name_;
  std::FILE* file_ = nullptr;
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

void append_listed_paths(const std::string& text, std::vector<std::string>* paths) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) paths->push_back(std::move(line));
    start = end + 1;
  }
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
  const int failed = run_batch(paths, config, [&](int, const PictureResult& r) {
    const bool interrupts = !r.messages.empty() || (text_on_terminal && !r.text.empty());
    if (interrupts) progress.clear();
    // The lines first: a picture's "Load" comes before what went wrong.
    std::fputs(r.text.c_str(), stdout);
    flush_standard_output();
    std::fputs(r.messages.c_str(), stderr);
    records.write(r.record);
    if (interrupts) progress.restore();
  });
  progress.clear();
  const bool written = records.close();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const int total = static_cast<int>(paths.size());
  if (total > 0)
    std::fprintf(stderr, "models: %d picture%s: %d done, %d failed, %.1f s\n", total,
                 total == 1 ? "" : "s", total - failed, failed, elapsed.count());
  return failed == 0 && written ? 0 : 1;
}

}  // namespace kvra
