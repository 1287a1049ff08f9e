// Where the BMP reader's bytes come from: a file image already in memory, or
// an open file read only where the decoder looks.
//
// The decoder asks for byte ranges in increasing order of offset, except that
// the pixel data may start before the palette or even inside the headers.
// A file on disk serves any offset; a pipe keeps its first 64 KiB so that
// those few backward reads still find their bytes, and past that it can only
// go forward.  Nothing of the file is held beyond that, so a header that
// claims gigabytes costs no memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvra {

class BmpSource {
 public:
  // Copies the file's bytes from `offset` on into out[0 .. count - 1], as
  // many as the file holds there; returns how many it copied.
  virtual std::size_t read(uint64_t offset, uint8_t* out, std::size_t count) = 0;
  // Whether the file is at least `end` bytes long (a pipe is read up to
  // there, never further).
  virtual bool holds(uint64_t end) = 0;

 protected:
  ~BmpSource() = default;
};

class MemorySource final : public BmpSource {
 public:
  MemorySource(const uint8_t* data, std::size_t size) : data_(data), size_(data ? size : 0) {}
  std::size_t read(uint64_t offset, uint8_t* out, std::size_t count) override;
  bool holds(uint64_t end) override { return end <= size_; }

 private:
  const uint8_t* data_;
  std::size_t size_;
};

class FileSource final : public BmpSource {
 public:
  // `fd` stays open and owned by the caller.
  explicit FileSource(int fd);
  std::size_t read(uint64_t offset, uint8_t* out, std::size_t count) override;
  bool holds(uint64_t end) override;
  // The errno of the first read that failed, or 0.
  int error() const { return error_; }
  // Bytes taken from the file so far (a measure for tests).
  uint64_t bytes_read() const { return bytes_read_; }

 private:
  static constexpr std::size_t kKeptBytes = 65536;

  std::size_t read_random(uint64_t offset, uint8_t* out, std::size_t count);
  std::size_t read_stream(uint64_t offset, uint8_t* out, std::size_t count);
  // Reads the stream on from its position up to `end`, into `out` if it is
  // not null; returns the bytes read (fewer at the end of the file).
  std::size_t advance(uint64_t end, uint8_t* out);
  std::size_t read_some(uint8_t* out, std::size_t count);

  int fd_;
  bool random_access_ = false;  // a regular file: pread anywhere
  uint64_t size_ = 0;           // of a regular file
  uint64_t position_ = 0;       // of a stream
  bool ended_ = false;          // the stream has reached its end or an error
  int error_ = 0;
  uint64_t bytes_read_ = 0;
  uint8_t kept_[kKeptBytes];    // a stream's first bytes
};

}  // namespace kvra
