/*
 * Serves bytes at a given offset to the decoders, from a memory block or a descriptor. A regular
 * file is read by position in any order; any other descriptor is consumed forward, with its first
 * kKeptBytes bytes copied aside so that headers can be read again. A short count means the data
 * ended or a read failed; for descriptors, error_ keeps the first errno.
 */
#include "app/picture/bmp_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kvra {

std::size_t MemorySource::read(uint64_t offset, uint8_t* out, std::size_t count) {
  // Checked first so that size_ - offset below cannot wrap around.
  if (offset >= size_) return 0;
  const std::size_t n = std::min<uint64_t>(count, size_ - offset);
  std::memcpy(out, data_ + offset, n);
  return n;
}

FileSource::FileSource(int fd) : fd_(fd) {
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    random_access_ = true;
    size_ = static_cast<uint64_t>(st.st_size);
  }
}

std::size_t FileSource::read(uint64_t offset, uint8_t* out, std::size_t count) {
  return random_access_ ? read_random(offset, out, count) : read_stream(offset, out, count);
}

// On a stream this consumes everything up to `end`; passed bytes beyond kKeptBytes cannot be read
// afterwards.
bool FileSource::holds(uint64_t end) {
  if (random_access_) return end <= size_;
  if (end > position_) advance(end, nullptr);
  return end <= position_;
}

std::size_t FileSource::read_random(uint64_t offset, uint8_t* out, std::size_t count) {
  std::size_t done = 0;
  while (done < count && offset + done < size_) {
    const ssize_t n = ::pread(fd_, out + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && error_ == 0) error_ = errno;
    // Zero here means the file has shrunk since its size was taken.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
    bytes_read_ += static_cast<uint64_t>(n);
  }
  return done;
}

std::size_t FileSource::read_stream(uint64_t offset, uint8_t* out, std::size_t count) {
  std::size_t done = 0;
  // What the stream has passed is there only while it is among the first
  // bytes.
  if (offset < position_) {
    if (offset >= kKeptBytes) return 0;
    done = std::min<uint64_t>(count, std::min<uint64_t>(position_, kKeptBytes) - offset);
    std::memcpy(out, kept_ + offset, done);
    // The bytes between the kept ones and position_ are gone, so the read stops short rather than
    // leave a gap. Otherwise it goes on from the stream: with position_ 100, all kept, 20 bytes
    // from offset 90 are 10 copied and 10 newly read.
    if (done < count && position_ > kKeptBytes) return done;
  }
  offset += done;
  if (offset > position_) advance(offset, nullptr);  // skip what the decoder does not use
  if (offset != position_) return done;             // the end of the stream, or all copied
  return done + advance(offset + (count - done), out + done);
}

std::size_t FileSource::advance(uint64_t end, uint8_t* out) {
  uint8_t scratch[16384];
  std::size_t total = 0;
  while (position_ < end && !ended_) {
    const std::size_t want = std::min<uint64_t>(end - position_, sizeof scratch);
    uint8_t* into = out != nullptr ? out + total : scratch;
    const std::size_t n = read_some(into, want);
    if (n == 0) break;
    // Keep a copy of the stream's first bytes for reads that go back.
    if (position_ < kKeptBytes) {
      const std::size_t keep = std::min<uint64_t>(n, kKeptBytes - position_);
      std::memcpy(kept_ + position_, into, keep);
    }
    position_ += n;
    total += n;
  }
  return total;
}

std::size_t FileSource::read_some(uint8_t* out, std::size_t count) {
  for (;;) {
    const ssize_t n = ::read(fd_, out, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && error_ == 0) error_ = errno;
    if (n <= 0) {
      // An error ends the stream like a real end, so later calls do not read again.
      ended_ = true;
      return 0;
    }
    bytes_read_ += static_cast<uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
}

}  // namespace kvra
