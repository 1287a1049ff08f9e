/*
 * Keeps one status line on a stream current by returning to its start and overwriting it. update()
 * stores the count and time before deciding whether to draw, so restore() after clear() shows
 * current figures even when redraws were skipped. clear() and restore() write nothing until a
 * first draw has set shown_.
 */
#include "app/cli/progress.h"

#include <unistd.h>

#include <cmath>

namespace kvra {
namespace {

// The line shows up after this long, and is redrawn at most this often.
constexpr double kFirstShowSeconds = 1.0;
constexpr double kRedrawSeconds = 0.1;

}  // namespace

ProgressLine::ProgressLine(std::FILE* stream, int total, bool enabled)
    : stream_(stream), total_(total), enabled_(enabled) {}

int ProgressLine::format(char* out, int size, int done, int total, double seconds) {
  const double rate = seconds > 0 ? done / seconds : 0;
  if (rate <= 0) return std::snprintf(out, size, "%d/%d pictures", done, total);
  // 30 of 100 done in 10 s is 3.0/s; 70 / 3.0 rounds to 23 s, shown as 0:23.
  const long left = std::lround((total - done) / rate);
  return std::snprintf(out, size, "%d/%d pictures, %.1f/s, %ld:%02ld left", done, total, rate,
                       left / 60, left % 60);
}

void ProgressLine::update(int done, double seconds) {
  done_ = done;
  seconds_ = seconds;
  if (!enabled_ || seconds < kFirstShowSeconds) return;
  // The last picture bypasses the interval, so a visible line ends on the full count.
  if (shown_ && seconds - drawn_at_ < kRedrawSeconds && done < total_) return;
  draw();
}

void ProgressLine::draw() {
  char text[128];
  format(text, sizeof text, done_, total_, seconds_);
  // "\033[K" clears what a longer line before left behind.
  std::fprintf(stream_, "\r%s\033[K", text);
  std::fflush(stream_);
  shown_ = true;
  drawn_at_ = seconds_;
}

void ProgressLine::clear() {
  if (!shown_) return;
  std::fputs("\r\033[K", stream_);
  std::fflush(stream_);
}

void ProgressLine::restore() {
  if (shown_) draw();
}

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace kvra
