// The progress line of a long run on standard error: pictures done of the
// total, pictures per second and the time left, on one line that updates.
// It appears only once the run has lasted a second and only on a terminal.
#pragma once

#include <cstdio>

namespace kvra {

class ProgressLine {
 public:
  // `enabled` is false when the stream is not a terminal: nothing is drawn.
  ProgressLine(std::FILE* stream, int total, bool enabled);

  // Records that `done` pictures are finished, at `seconds` since the start,
  // and redraws the line if it is due.
  void update(int done, double seconds);
  // Removes the line (before other messages go to the stream, and at the end).
  void clear();
  // Draws the line again after clear(), if it was shown.
  void restore();

  // The line's text for `done` of the total at `seconds`, without "\r".
  static int format(char* out, int size, int done, int total, double seconds);

 private:
  std::FILE* stream_;
  int total_;
  bool enabled_;
  bool shown_ = false;
  int done_ = 0;
  double seconds_ = 0;
  double drawn_at_ = -1;
  void draw();
};

// Whether standard error is a terminal.
bool stderr_is_terminal();

}  // namespace kvra
