#include "app/batch/batch.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <stdexcept>

#include "app/draw/boxes.h"
#include "app/detect/detect.h"
#include "app/detect/fit.h"
#include "app/picture/fd_io.h"
#include "app/picture/image.h"
#include "app/picture/picture.h"
#include "app/picture/temporaries.h"
#include "app/detect/input_tensor.h"
#include "app/batch/json_record.h"
#include "app/draw/labels.h"
#include "emu/kvra_emu.h"
#include "emu/ram_commit.h"
#include "emu/ram_map.h"
#include "model/yolox.h"

namespace kvra {
namespace {

// ---------------------------------------------------------------------------
// One picture.

// Room for one picture's findings, fixed at start-up.
Box picture_boxes[kMaxBoxes];
CellHit picture_cells[kOutputCells];

long microseconds_now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return tv.tv_sec * 1000000L + tv.tv_usec;
}

// A FILE* that collects what is written to it in a string.
class TextSink {
 public:
  TextSink() : stream_(open_memstream(&data_, &size_)) {}
  ~TextSink() {
    if (stream_ != nullptr) std::fclose(stream_);
    std::free(data_);
  }
  TextSink(const TextSink&) = delete;
  TextSink& operator=(const TextSink&) = delete;

  std::FILE* stream() const { return stream_; }
  std::string text() {
    if (stream_ == nullptr) return {};
    std::fflush(stream_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* stream_;
};

// The messages without their last newline, as one record field.
std::string without_last_newline(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// What a path names when it is not a regular file.
const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "something else";
}

// Opens a picture of the list for reading; -1 after one line on `messages`
// when it cannot be opened or is not a regular file.  A FIFO would hold the
// worker in open() until a writer came, and a device need never end: they
// are refused without being opened, and O_NONBLOCK keeps one that took the
// file's place after the look from blocking the open.
int open_regular_file(const std::string& path, std::FILE* messages) {
  if (messages == nullptr) messages = stderr;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    std::fprintf(messages, "%s: cannot open: %s\n", path.c_str(), std::strerror(errno));
    return -1;
  }
  int fd = -1;
  if (S_ISREG(st.st_mode)) {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(messages, "%s: cannot open: %s\n", path.c_str(), std::strerror(errno));
      return -1;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    std::fprintf(messages, "%s: cannot open: it is %s, not a regular file\n", path.c_str(),
                 kind_of(st.st_mode));
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The whole picture of a --fit run, and its fit.
Picture whole_picture;
Fit picture_fit;

// Outlines the findings, mirrors the planes back (or takes the whole
// picture of a --fit run) and saves them; false with the saver's message in
// *error.
bool save_outlined(const std::string& path, const BatchConfig& config, int width, int height,
                   int box_count, int cell_count, std::FILE* text, std::string* error) {
  const Canvas canvas = whole_picture.canvas();
  if (config.cells && config.draw_cells) {
    if (config.fit)
      draw_fitted_cells(canvas, picture_cells, cell_count, picture_fit);
    else
      draw_cell_hits(picture_cells, cell_count);
  }
  if (config.boxes && config.fit) draw_boxes(canvas, picture_boxes, box_count);
  if (config.boxes && !config.fit) draw_boxes_and_region(picture_boxes, box_count, width, height);
  const std::string out = output_path(config.output_dir, path);
  if (config.text) std::fprintf(text, "Save %s !\n", out.c_str());
  // "--output-dir ." beside the pictures would replace each with its copy.
  std::error_code same_error;
  if (std::filesystem::equivalent(out, path, same_error)) {
    *error = out + ": cannot save: it is the picture itself";
    return false;
  }
  TextSink why;
  if (config.fit) {
    if (save_canvas_reporting(out.c_str(), canvas, why.stream()) == 1) return true;
  } else {
    mirror_planes(width, height);
    if (save_bmp_reporting(out.c_str(), width, height, why.stream()) == 1) return true;
  }
  *error = without_last_newline(why.text());
  if (error->empty()) *error = out + ": cannot save";
  return false;
}

// ---------------------------------------------------------------------------
// The feature maps' pages.
//
// The set-up commits the pages the pass will write (all zero until then).
// Each worker writes its own copy of them, so the parent's would only be
// copied page by page on the workers' first writes and then sit unused.
// The parent gives back those that are still zero before it forks (a
// released page reads as zero again), and each worker commits them afresh
// in one call per run of pages, as the set-up did.

constexpr std::size_t kPage = 4096;

struct PageRun {
  int8_t* begin;
  int8_t* end;
};

std::vector<PageRun> released_map_pages;

bool page_is_zero(const int8_t* page) {
  const uint64_t* words = reinterpret_cast<const uint64_t*>(page);
  uint64_t any = 0;
  for (std::size_t i = 0; i < kPage / sizeof(uint64_t); ++i) any |= words[i];
  return any == 0;
}

void release_map_pages() {
  if (!released_map_pages.empty() || ai_param == nullptr || para_output == nullptr) return;
  const uintptr_t first = (reinterpret_cast<uintptr_t>(ai_param) + kPage - 1) & ~(kPage - 1);
  const uintptr_t last = reinterpret_cast<uintptr_t>(para_output) & ~(kPage - 1);
  if (last <= first) return;
  const std::size_t pages = (last - first) / kPage;
  std::vector<unsigned char> resident(pages);
  if (mincore(reinterpret_cast<void*>(first), last - first, resident.data()) != 0) return;
  int8_t* const base = reinterpret_cast<int8_t*>(first);
  for (std::size_t i = 0; i < pages;) {
    if ((resident[i] & 1) == 0 || !page_is_zero(base + i * kPage)) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < pages && (resident[j] & 1) != 0 && page_is_zero(base + j * kPage)) ++j;
    int8_t* begin = base + i * kPage;
    int8_t* end = base + j * kPage;
    if (madvise(begin, end - begin, MADV_DONTNEED) == 0) released_map_pages.push_back({begin, end});
    i = j;
  }
}

void commit_map_pages() {
  for (const PageRun& run : released_map_pages) commit_ram(run.begin, run.end);
}

// ---------------------------------------------------------------------------
// Messages between the parent and its workers.
//
// The parent sends a worker the 32-bit index of its next picture; the worker
// answers with one frame: its 32-bit length, then the result's fields.

void put_u32(std::string* frame, uint32_t v) { frame->append(reinterpret_cast<char*>(&v), 4); }

void put_bytes(std::string* frame, const void* data, std::size_t size) {
  put_u32(frame, static_cast<uint32_t>(size));
  frame->append(static_cast<const char*>(data), size);
}

std::string encode(const PictureResult& r) {
  std::string frame(4, '\0');
  put_u32(&frame, r.failed ? 1 : 0);
  put_bytes(&frame, r.record.data(), r.record.size());
  put_bytes(&frame, r.text.data(), r.text.size());
  put_bytes(&frame, r.messages.data(), r.messages.size());
  put_bytes(&frame, r.tensor.data(), r.tensor.size());
  const uint32_t length = static_cast<uint32_t>(frame.size() - 4);
  std::memcpy(frame.data(), &length, 4);
  return frame;
}

// Reads the fields of a frame's body; false if it is malformed.
class FrameReader {
 public:
  FrameReader(const char* data, std::size_t size) : p_(data), left_(size) {}
  bool u32(uint32_t* v) {
    if (left_ < 4) return false;
    std::memcpy(v, p_, 4);
    p_ += 4;
    left_ -= 4;
    return true;
  }
  template <typename Container>
  bool bytes(Container* out) {
    uint32_t n = 0;
    if (!u32(&n) || n > left_) return false;
    out->assign(reinterpret_cast<const typename Container::value_type*>(p_),
                reinterpret_cast<const typename Container::value_type*>(p_) + n);
    p_ += n;
    left_ -= n;
    return true;
  }

 private:
  const char* p_;
  std::size_t left_;
};

bool decode(const char* data, std::size_t size, PictureResult* r) {
  FrameReader in(data, size);
  uint32_t failed = 0;
  if (!in.u32(&failed) || !in.bytes(&r->record) || !in.bytes(&r->text) ||
      !in.bytes(&r->messages) || !in.bytes(&r->tensor))
    return false;
  r->failed = failed != 0;
  return true;
}

// A picture that failed before it was run, for `error`.
PictureResult failed_result(const std::string& path, const std::string& error,
                            const BatchConfig& config) {
  PictureResult r;
  r.failed = true;
  r.record = record_line(failure_record(path, path + ": " + error));
  if (config.text) r.text = "Load " + path + " !\n";
  r.messages = path + ": " + error + "\n";
  return r;
}

// The worker's life: pictures until the parent closes its queue.
[[noreturn]] void worker_main(int commands, int results, const std::vector<std::string>& paths,
                              const BatchConfig& config) {
  commit_map_pages();
  if (config.worker_output_to_stderr) ::dup2(STDERR_FILENO, STDOUT_FILENO);
  int32_t index = 0;
  for (;;) {
    const ssize_t n = ::read(commands, &index, sizeof index);
    if (n < 0 && errno == EINTR) continue;
    if (n != sizeof index || index < 0 || index >= static_cast<int32_t>(paths.size())) break;
    // Nothing may leave this function but _exit: an exception would unwind
    // into the parent's code, copied here by the fork.
    std::string frame;
    try {
      try {
        if (config.before_picture) config.before_picture(index);
        frame = encode(run_picture(paths[index], config));
      } catch (const std::bad_alloc&) {
        frame = encode(failed_result(paths[index], "cannot get memory", config));
      } catch (const std::length_error&) {
        frame = encode(failed_result(paths[index], "cannot get memory", config));
      }
    } catch (...) {
      _exit(1);
    }
    // What the emulator printed goes out now, not at an exit that skips it.
    std::fflush(stdout);
    if (!write_all(results, frame.data(), frame.size())) break;
  }
  std::fflush(stdout);
  _exit(0);
}

// ---------------------------------------------------------------------------
// The parent.

struct Worker {
  pid_t pid = -1;
  int commands = -1;  // parent's end: picture indices
  int results = -1;   // parent's end: result frames
  int current = -1;   // the picture it holds, or -1
  int finished = 0;   // pictures it has sent back
  std::string inbox;  // bytes of an unfinished frame
};

void close_fd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

std::string death_message(pid_t pid, int status) {
  char text[160];
  if (WIFSIGNALED(status))
    std::snprintf(text, sizeof text, "worker %d died (signal %d, %s) on this picture",
                  static_cast<int>(pid), WTERMSIG(status), strsignal(WTERMSIG(status)));
  else if (WIFEXITED(status))
    std::snprintf(text, sizeof text, "worker %d exited with status %d on this picture",
                  static_cast<int>(pid), WEXITSTATUS(status));
  else
    std::snprintf(text, sizeof text, "worker %d stopped answering on this picture",
                  static_cast<int>(pid));
  return text;
}

class Batch {
 public:
  Batch(const std::vector<std::string>& paths, const BatchConfig& config, const ResultSink& sink)
      : paths_(paths), config_(config), sink_(sink), results_(paths.size()),
        ready_(paths.size(), false) {}

  int run() {
    const int total = static_cast<int>(paths_.size());
    jobs_ = std::max(1, std::min(config_.jobs, total));
    for (int w = 0; w < jobs_ && next_ < total; ++w) start_worker();
    while (done_ < total && !stopped_) {
      if (!workers_.empty()) {
        wait_for_results();
      } else if (next_ >= total || !start_worker()) {
        fail_rest();
        break;
      }
    }
    // Stopped early, the workers leave their pictures (and the temporary
    // files of their saves) at once.
    if (stopped_)
      for (Worker& w : workers_) ::kill(w.pid, SIGTERM);
    for (Worker& w : workers_) stop(&w);
    return failures_;
  }

 private:
  const std::vector<std::string>& paths_;
  const BatchConfig& config_;
  const ResultSink& sink_;
  std::vector<PictureResult> results_;
  std::vector<bool> ready_;
  std::vector<Worker> workers_;
  int jobs_ = 1;     // workers wanted
  int next_ = 0;     // the next picture to hand out
  int emitted_ = 0;  // pictures passed to the sink
  int done_ = 0;     // pictures finished
  int failures_ = 0;
  bool stopped_ = false;  // keep_going said no
  std::string start_error_;

  // Forks a worker and hands it a picture; false if it could not be started.
  bool start_worker() {
    // The queue is a socket, so that handing a picture to a worker that has
    // died fails with EPIPE instead of raising SIGPIPE in the parent (whose
    // SIGPIPE stays as the caller has it, for a closed standard output).
    int commands[2], results[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, commands) != 0) return start_failed();
    if (::pipe(results) != 0) {
      ::close(commands[0]);
      ::close(commands[1]);
      return start_failed();
    }
    // A buffer left in any stream would be written again by the worker.
    std::fflush(nullptr);
    // A termination signal finds the worker in the table of children to
    // stop, or (in the worker) that table empty: it must not stop its
    // siblings.
    pid_t pid;
    {
      const TerminationDeferred deferred;
      pid = ::fork();
      if (pid == 0) forget_all_children();
      if (pid > 0) register_child(pid);
    }
    if (pid < 0) {
      for (int fd : {commands[0], commands[1], results[0], results[1]}) ::close(fd);
      return start_failed();
    }
    if (pid == 0) {
      // The other workers' pipes must not stay open here, or the parent
      // would not see them end when those workers die.
      for (Worker& w : workers_) {
        close_fd(&w.commands);
        close_fd(&w.results);
      }
      ::close(commands[1]);
      ::close(results[0]);
      worker_main(commands[0], results[1], paths_, config_);
    }
    ::close(commands[0]);
    ::close(results[1]);
    Worker w;
    w.pid = pid;
    w.commands = commands[1];
    w.results = results[0];
    workers_.push_back(std::move(w));
    hand_out(&workers_.back());
    return true;
  }

  bool start_failed() {
    start_error_ = std::string("cannot start a worker: ") + std::strerror(errno);
    return false;
  }

  // Gives the worker the next picture, or closes its queue when none is left.
  void hand_out(Worker* w) {
    w->current = -1;
    if (next_ >= static_cast<int>(paths_.size()) || stopped_) {
      close_fd(&w->commands);
      return;
    }
    const int32_t index = next_;
    // A worker that is gone is noticed when its results pipe ends; the
    // picture goes to another.
    if (::send(w->commands, &index, sizeof index, MSG_NOSIGNAL) != sizeof index) {
      close_fd(&w->commands);
      return;
    }
    w->current = index;
    ++next_;
  }

  void wait_for_results() {
    std::vector<pollfd> fds;
    for (const Worker& w : workers_) fds.push_back({w.results, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) return;  // EINTR: look again
    // From the back, so that removing a worker keeps the earlier indices.
    for (std::size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      if (!read_from(&workers_[i])) retire(i);
    }
  }

  // Reads what the worker sent; false when its pipe has ended.
  bool read_from(Worker* w) {
    char chunk[65536];
    const ssize_t n = ::read(w->results, chunk, sizeof chunk);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    w->inbox.append(chunk, static_cast<std::size_t>(n));
    for (;;) {
      uint32_t length = 0;
      if (w->inbox.size() < 4) break;
      std::memcpy(&length, w->inbox.data(), 4);
      if (w->inbox.size() < 4 + static_cast<std::size_t>(length)) break;
      PictureResult r;
      const bool whole = decode(w->inbox.data() + 4, length, &r);
      w->inbox.erase(0, 4 + static_cast<std::size_t>(length));
      const int index = w->current;
      if (index < 0) continue;  // nothing was asked of it
      if (!whole) r = failure(index, "the worker's result was malformed");
      finish(index, std::move(r));
      ++w->finished;
      hand_out(w);
    }
    return true;
  }

  // The worker's pipe has ended: collect it, fail what it held, and keep
  // enough workers for what is left.
  void retire(std::size_t i) {
    Worker w = std::move(workers_[i]);
    workers_.erase(workers_.begin() + static_cast<long>(i));
    close_fd(&w.commands);
    close_fd(&w.results);
    const int status = collect(w.pid);
    const bool worked = w.current >= 0 || w.finished > 0;
    if (w.current >= 0) finish(w.current, failure(w.current, death_message(w.pid, status)));
    // A worker that has run out of pictures leaves none behind; one that
    // died leaves the rest to a new one, unless it died before doing
    // anything (then run() tries once more or fails them).
    if (worked && !stopped_ && next_ < static_cast<int>(paths_.size()) &&
        static_cast<int>(workers_.size()) < jobs_)
      start_worker();
  }

  void stop(Worker* w) {
    close_fd(&w->commands);
    close_fd(&w->results);
    collect(w->pid);
  }

  // Waits for a worker that is ending (its queue closed or its pipe ended)
  // and takes it out of the table of children; returns its status.  The
  // wait is short, and a termination signal must not meet a collected
  // worker's id, which may already name another process.
  static int collect(pid_t pid) {
    const TerminationDeferred deferred;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    forget_child(pid);
    return status;
  }

  // Without any worker, the pictures not yet handed out fail.
  void fail_rest() {
    const std::string why = start_error_.empty() ? "no worker to run it" : start_error_;
    while (next_ < static_cast<int>(paths_.size())) {
      const int index = next_++;
      finish(index, failure(index, why));
    }
  }

  PictureResult failure(int index, const std::string& error) {
    PictureResult r;
    r.failed = true;
    r.record = record_line(failure_record(paths_[index], error));
    if (config_.text) r.text = "Load " + paths_[index] + " !\n";
    r.messages = paths_[index] + ": " + error + "\n";
    return r;
  }

  void finish(int index, PictureResult r) {
    if (r.failed) ++failures_;
    results_[index] = std::move(r);
    ready_[index] = true;
    ++done_;
    if (config_.on_progress) config_.on_progress(done_);
    while (!stopped_ && emitted_ < static_cast<int>(paths_.size()) && ready_[emitted_]) {
      sink_(emitted_, results_[emitted_]);
      results_[emitted_] = PictureResult{};  // the memory goes back now
      ++emitted_;
      if (config_.keep_going && !config_.keep_going()) stopped_ = true;
    }
  }
};

}  // namespace

PictureResult run_picture(const std::string& path, const BatchConfig& config) {
  PictureResult result;
  TextSink text, messages;
  if (config.text) std::fprintf(text.stream(), "Load %s !\n", path.c_str());

  // The loader starts every picture from black planes.
  clear_input_tensor();
  int width = 0, height = 0;
  BmpSize extent;
  // Standard input is read as it stands; a named entry must be a regular
  // file (open_regular_file).
  const bool from_stdin = path == "-";
  const int fd = from_stdin ? STDIN_FILENO : open_regular_file(path, messages.stream());
  const char* name = from_stdin ? "(standard input)" : path.c_str();
  const bool loaded =
      fd >= 0 &&
      (config.fit ? load_whole_picture_descriptor(fd, name, &whole_picture, messages.stream())
                  : load_picture_descriptor(fd, name, &width, &height, &extent,
                                            messages.stream()) == 1);
  if (fd >= 0 && !from_stdin) ::close(fd);
  if (!loaded) {
    result.failed = true;
    result.messages = messages.text();
    result.record = record_line(failure_record(path, without_last_newline(result.messages)));
    result.text = text.text();
    return result;
  }
  PictureFindings findings;
  findings.extent = extent;
  findings.region = network_region(extent, width, height);
  findings.warning = without_last_newline(messages.text());

  // The planes are turned top-down only for a copy to draw on.
  const bool saving = !config.output_dir.empty();
  if (config.fit) {
    picture_fit = fit_for(whole_picture.width, whole_picture.height);
    fill_fitted_tensor(whole_picture, picture_fit, ai_x, kTensorRowStride);
    findings.extent = {whole_picture.width, whole_picture.height};
    findings.region = {0, 0, whole_picture.width, whole_picture.height};
    findings.fit = &picture_fit;
    width = height = kNetworkSide;
  } else if (saving) {
    mirror_planes(width, height);
    fill_input_tensor(width, height, kTensorRowStride);
  } else {
    fill_input_tensor_bottom_up(width, height, kTensorRowStride);
  }
  findings.elapsed_us = timed_pass(width, height);
  if (config.keep_tensor)
    result.tensor.assign(ai_y, ai_y + static_cast<std::size_t>(kOutputCells) * kCellBytes);

  findings.cell_count = find_cell_hits(ai_y, picture_cells);
  findings.box_count =
      config.fit ? decode_boxes_fitted(ai_y, parameter_output[0], config.conf, picture_fit.scale,
                                       whole_picture.width, whole_picture.height, picture_boxes,
                                       kMaxBoxes)
                 : decode_boxes(ai_y, parameter_output[0], config.conf, picture_boxes, kMaxBoxes);
  findings.cells = picture_cells;
  findings.boxes = picture_boxes;
  if (config.text) {
    print_time_line(text.stream(), findings.elapsed_us);
    if (config.cells) print_cell_hits(picture_cells, findings.cell_count, text.stream());
    if (config.boxes) print_boxes(picture_boxes, findings.box_count, text.stream());
  }
  std::string save_error;
  if (saving &&
      !save_outlined(path, config, width, height, findings.box_count, findings.cell_count,
                     text.stream(), &save_error))
    result.failed = true;
  nlohmann::ordered_json record = picture_record(path, findings);
  if (result.failed) record["error"] = save_error;
  result.record = record_line(record);
  result.text = text.text();
  result.messages = messages.text();
  if (!save_error.empty()) result.messages += save_error + "\n";
  return result;
}

int run_batch(const std::vector<std::string>& paths, const BatchConfig& config,
              const ResultSink& sink) {
  if (paths.empty()) return 0;
  release_map_pages();
  Batch batch(paths, config, sink);
  return batch.run();
}

std::string output_path(const std::string& dir, const std::string& picture) {
  return (std::filesystem::path(dir) / std::filesystem::path(picture).stem()).string() + ".bmp";
}

int timed_pass(int width, int height) {
  const long start = microseconds_now();
  models(ai_x, width, height, ai_y, kTensorRowStride, kTensorRowStride);
  const long end = microseconds_now();
  // The hardware's own timer arithmetic is 32-bit.
  return static_cast<int>(end - start);
}

void print_time_line(std::FILE* out, int elapsed_us) {
  std::fprintf(out, "Time : %d.%03dms\n", elapsed_us / 1000, elapsed_us % 1000);
}

bool set_up_network(MapLayout layout) {
  if (!allocate_planes()) {
    std::fprintf(stderr, "models: cannot allocate the picture planes\n");
    return false;
  }
  if (ai_init() != 0) {
    // ai_init has printed its own line on standard output.
    std::fprintf(stderr, "models: cannot get memory for the emulated accelerator\n");
    return false;
  }
  set_ram_map();
  map_layout = layout;
  make_param();
  return true;
}

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace kvra
