// The program on many pictures, and its saves, in a hostile environment:
// list entries that are not regular files, closed standard descriptors, a
// list without end, too little memory, a full or size-limited records file,
// and save targets and records files that are not regular files.  Each run
// is in a fresh folder; a run that hangs is stopped and fails its test.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/app/hostile/spawned.h"
#include "tests/app/picture/bmp_util.h"
#include "tests/app/picture/program_run.h"
#include "tests/sanitized.h"

using namespace bmptest;

namespace {

Bytes grey_picture(int width, int height) {
  const int stride = (3 * width + 3) / 4 * 4;
  return info_bmp({.width = width, .height = height}, Bytes(stride * height, 0x80));
}

std::vector<std::string> repeated(const std::string& arg, int times) {
  return std::vector<std::string>(static_cast<std::size_t>(times), arg);
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool is_kind(const std::string& path, mode_t kind) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

// A socket file at `path` (bound, never listening).
bool make_socket_file(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

// The read end of a FIFO, opened before the program writes into it: what
// the program writes waits in the FIFO's buffer and is taken after its end.
class FifoReader {
 public:
  explicit FifoReader(const std::string& path) {
    if (::mkfifo(path.c_str(), 0644) == 0) fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  }
  ~FifoReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  Bytes take() {
    Bytes got;
    uint8_t chunk[65536];
    ssize_t n;
    while ((n = ::read(fd_, chunk, sizeof chunk)) > 0) got.insert(got.end(), chunk, chunk + n);
    return got;
  }

 private:
  int fd_ = -1;
};

class BatchFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    write_file(dir_.file("in.bmp"), grey_picture(32, 32));
  }
  std::vector<std::string> records(const std::string& name) const {
    return lines_of(text_of(dir_.file(name)));
  }
  TempDir dir_;
};

// A FIFO would hold a worker in open() and every record after it; a
// socket, a folder and a device are no pictures either.  Each is refused
// with its record and one line, and the pictures around them run.
TEST_F(BatchFaults, ListEntriesThatAreNotRegularFilesAreRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo(dir_.file("f.bmp").c_str(), 0644), 0);
  ASSERT_TRUE(make_socket_file(dir_.file("s.bmp")));
  std::filesystem::create_directory(dir_.file("d.bmp"));
  Spawned run(dir_, {"--jobs", "2", "--json", "r.jsonl", "in.bmp", "f.bmp", "s.bmp", "d.bmp",
                     "/dev/zero", "in.bmp"},
              "stdout.txt");
  const Ending end = run.wait(60);
  ASSERT_FALSE(end.timed_out) << "the run hangs";
  EXPECT_EQ(end.status, 1);
  const char* refusals[] = {
      "f.bmp: cannot open: it is a FIFO, not a regular file",
      "s.bmp: cannot open: it is a socket, not a regular file",
      "d.bmp: cannot open: it is a folder, not a regular file",
      "/dev/zero: cannot open: it is a device, not a regular file",
  };
  std::string expected_err;
  for (const char* r : refusals) expected_err += std::string(r) + "\n";
  EXPECT_EQ(without_summary(run.err()), expected_err);
  const std::vector<std::string> lines = records("r.jsonl");
  ASSERT_EQ(lines.size(), 6u);
  for (int i : {0, 5}) EXPECT_TRUE(nlohmann::json::parse(lines[i]).contains("cells")) << lines[i];
  for (int i = 0; i < 4; ++i) EXPECT_EQ(nlohmann::json::parse(lines[i + 1])["error"], refusals[i]);
}

// Standard output closed: descriptor 1 must not become the command socket
// of a worker (which took it and lost it to its own dup2) nor the records
// file (which took the banner and the cell lines), and writing to it fails
// as any write error does.
TEST_F(BatchFaults, AClosedStandardOutputIsAWriteErrorAndNothingElse) {
  const std::string lost = "models: cannot write to standard output: Bad file descriptor\n";
  {
    SCOPED_TRACE("--json -");
    Spawned run(dir_, {"--json", "-", "in.bmp", "in.bmp"}, "");
    const Ending end = run.wait();
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(without_summary(run.err()), lost);
  }
  {
    SCOPED_TRACE("--json FILE");
    Spawned run(dir_, {"--json", "r.jsonl", "in.bmp", "in.bmp"}, "");
    const Ending end = run.wait();
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(without_summary(run.err()), lost);
    const std::vector<std::string> lines = records("r.jsonl");
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines)
      EXPECT_EQ(nlohmann::json::parse(line)["path"], "in.bmp") << line;
  }
  {
    // A closed standard input stays unreadable: not an empty list.
    SCOPED_TRACE("--list - on a closed standard input");
    Spawned run(dir_, {"--list", "-"}, "stdout.txt", true);
    const Ending end = run.wait();
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(run.err(), "models: cannot read the list -: Bad file descriptor\n");
  }
}

// The list is read as a stream: a line longer than any path, or one
// holding a NUL byte, is refused with its number, before memory runs out
// on a list without end.  (Without the sanitizers the run is held to 4 GB
// of address space, so that a list read whole fails at once.)
TEST_F(BatchFaults, AListIsReadInBoundedLines) {
  const std::string limit = kvra_test::kSanitized ? "" : "ulimit -v 4000000 &&";
  std::string long_line = "in.bmp\n" + std::string(5000, 'a') + "\n";
  write_file(dir_.file("long.txt"), Bytes(long_line.begin(), long_line.end()));
  struct Case {
    const char* list;
    const char* err;
  };
  const Case cases[] = {
      {"/dev/zero", "models: cannot read the list /dev/zero: line 1 holds a NUL byte\n"},
      {"long.txt", "models: cannot read the list long.txt: line 2 is longer than 4096 bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    const ProgramRun r = run_models(dir_, std::string("--list ") + c.list, "/dev/null", limit);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// Out of memory anywhere is the program's memory message and status 1: here
// a list of more paths than 400 MB of address space holds.
TEST_F(BatchFaults, RunningOutOfMemoryGivesTheMemoryMessage) {
  if (kvra_test::kSanitized)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
  const ProgramRun r =
      run_models(dir_, "--list -", "/dev/stdin", "ulimit -v 400000 && yes in.bmp |");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Cannot get memory !\n");
  EXPECT_EQ(r.err, "models: cannot get memory\n");
}

// The records file on a full device: the first failed write stops the run
// (one picture's lines, not eight) with one line.  Under a file-size limit
// a record that fits only in part is taken back: every line stays whole.
TEST_F(BatchFaults, AFullRecordsFileStopsTheRunAtTheFirstFailedWrite) {
  {
    SCOPED_TRACE("/dev/full");
    Spawned run(dir_, concat({"--jobs", "2", "--json", "/dev/full"}, repeated("in.bmp", 8)),
                "stdout.txt");
    const Ending end = run.wait();
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(without_summary(run.err()), "models: cannot write the records to /dev/full: No space left on device\n");
    EXPECT_EQ(count_of(text_of(dir_.file("stdout.txt")), "Load in.bmp !\n"), 1);
  }
  {
    SCOPED_TRACE("ulimit -f 1");
    std::string args = "--jobs 2 --json r.jsonl";
    for (int i = 0; i < 20; ++i) args += " in.bmp";
    const ProgramRun r = run_models(dir_, args, "/dev/null", "ulimit -f 1 &&", "/dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(without_summary(r.err), "models: cannot write the records to r.jsonl: File too large\n");
    const std::string text = text_of(dir_.file("r.jsonl"));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::vector<std::string> lines = lines_of(text);
    EXPECT_LT(lines.size(), 20u);
    for (const std::string& line : lines) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  }
}

// A target that exists and is not a regular file is written as it stands
// (renaming a file over it would replace a FIFO, a socket or, as root, a
// device node); a folder is refused.  The same for --output-dir's copies
// and for the records file.
TEST_F(BatchFaults, TargetsThatAreNotRegularFilesAreWrittenInPlace) {
  ASSERT_EQ(run_models(dir_, "in.bmp -o plain.bmp").status, 0);
  const Bytes picture = read_file(dir_.file("plain.bmp"));
  ASSERT_GT(picture.size(), 54u);
  {
    SCOPED_TRACE("-o FIFO");
    FifoReader fifo(dir_.file("fifo.bmp"));
    ASSERT_TRUE(fifo.ok());
    const ProgramRun r = run_models(dir_, "in.bmp -o fifo.bmp");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(is_kind(dir_.file("fifo.bmp"), S_IFIFO));
    EXPECT_TRUE(fifo.take() == picture);
  }
  {
    SCOPED_TRACE("-o socket");
    ASSERT_TRUE(make_socket_file(dir_.file("sock.bmp")));
    const ProgramRun r = run_models(dir_, "in.bmp -o sock.bmp");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "sock.bmp: cannot save: cannot open: No such device or address\n");
    EXPECT_TRUE(is_kind(dir_.file("sock.bmp"), S_IFSOCK));
  }
  if (::mknod(dir_.file("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    SCOPED_TRACE("-o device");
    const ProgramRun r = run_models(dir_, "in.bmp -o null");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(is_kind(dir_.file("null"), S_IFCHR));
  }
  {
    SCOPED_TRACE("-o folder");
    std::filesystem::create_directory(dir_.file("folder.bmp"));
    const ProgramRun r = run_models(dir_, "in.bmp -o folder.bmp");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "folder.bmp: cannot save: cannot replace the file: Is a directory\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir_.file("folder.bmp")));
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
  {
    SCOPED_TRACE("--output-dir with a FIFO for the copy, --json FIFO");
    std::filesystem::create_directory(dir_.file("out"));
    FifoReader copy(dir_.file("out/in.bmp"));
    FifoReader records(dir_.file("records"));
    ASSERT_TRUE(copy.ok() && records.ok());
    const ProgramRun r = run_models(dir_, "--output-dir out --json records in.bmp");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(is_kind(dir_.file("out/in.bmp"), S_IFIFO));
    EXPECT_TRUE(is_kind(dir_.file("records"), S_IFIFO));
    EXPECT_TRUE(copy.take() == picture);
    const Bytes lines = records.take();
    const std::string text(lines.begin(), lines.end());
    ASSERT_EQ(lines_of(text).size(), 1u) << text;
    EXPECT_EQ(nlohmann::json::parse(lines_of(text)[0])["path"], "in.bmp");
  }
  {
    SCOPED_TRACE("--json folder");
    std::filesystem::create_directory(dir_.file("records.d"));
    const ProgramRun r = run_models(dir_, "--json records.d in.bmp");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "models: cannot write the records to records.d: Is a directory\n");
  }
}

}  // namespace
