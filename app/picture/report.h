// One line per picture about what is wrong with it, naming the picture.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "app/picture/bmp_source.h"

namespace kvra {

// Where a decoder's messages go: one line naming the picture and what is
// wrong.  When reading the file failed, that is what is wrong, whatever the
// decoder made of the bytes that did not come.
class Reporter {
 public:
  Reporter(const char* name, std::FILE* out, const FileSource* file = nullptr)
      : name_(name ? name : "(picture)"), out_(out), file_(file) {}

  __attribute__((format(printf, 2, 3))) void refuse(const char* reason, ...) {
    if (out_ == nullptr) return;
    if (read_failed()) return;
    std::fprintf(out_, "%s: ", name_);
    va_list args;
    va_start(args, reason);
    std::vfprintf(out_, reason, args);
    va_end(args);
    std::fputc('\n', out_);
  }
  void warn_truncated() { warn("the pixel data ends early; decoded as far as it goes"); }
  // One warning line: "<name>: warning: <text>".
  void warn(const char* text) {
    if (file_ != nullptr && file_->error() != 0) return;  // the caller says why
    if (out_ != nullptr) std::fprintf(out_, "%s: warning: %s\n", name_, text);
  }

 private:
  bool read_failed() {
    if (file_ == nullptr || file_->error() == 0) return false;
    std::fprintf(out_, "%s: cannot read: %s\n", name_, std::strerror(file_->error()));
    return true;
  }

  const char* name_;
  std::FILE* out_;
  const FileSource* file_;
};

}  // namespace kvra
