// Picture planes and BMP files.
//
// The picture lives in three byte planes of 512 x 512 samples with a row
// pitch of 512: pixel (x, y) is byte y * 512 + x of each plane.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr int kPlaneSide = 512;
constexpr int kPlaneBytes = 0x100000;

extern uint8_t* imgpt_r;
extern uint8_t* imgpt_g;
extern uint8_t* imgpt_b;

// Allocates the three planes once (zero-filled).  Returns false when memory
// cannot be obtained.
bool allocate_planes();

// Reads a BMP file into the planes, file row 0 in plane row 0.  On success
// returns 1, reports width and height each limited to 512, and the planes'
// 512 x 512 pixels hold the picture on black: whatever the file leaves out
// (run-length skips, short data) is black, never the previous picture.  On
// refusal (missing, unreadable, not a BMP, no pixels, or a form that cannot
// be decoded) returns 0, reports 0 x 0, leaves the planes untouched and
// prints one line on standard error naming the file and the reason; a read
// error in the pixel data returns 0 too, after the planes were cleared.
// Truncated pixel data is decoded as far as it goes, with one warning line on
// standard error.  Only the headers, the palette and the bytes that land on
// the planes are read, never more than the headers say the file holds.
int load_bmp(const char* path, int* width, int* height);

// The size the file's header states, before any limit.
struct BmpSize {
  int64_t width = 0;
  int64_t height = 0;
};

// load_bmp that also reports the stated size (0 x 0 on refusal).
int load_bmp_stated(const char* path, int* width, int* height, BmpSize* stated);

// load_bmp_stated with its messages sent to `messages` (nullptr: none)
// instead of standard error.
int load_bmp_reporting(const char* path, int* width, int* height, BmpSize* stated,
                       std::FILE* messages);

// load_bmp_reporting on a file already open for reading (`fd` stays open);
// `path` names it in messages.
int load_bmp_descriptor(int fd, const char* path, int* width, int* height, BmpSize* stated,
                        std::FILE* messages);

// The same decoder over a file image already in memory.  `name` names the
// picture in messages, which go to `messages` (nullptr: no messages).
int load_bmp_memory(const uint8_t* data, std::size_t size, const char* name,
                    int* width, int* height, std::FILE* messages);

// Writes the planes' width x height pixels as an uncompressed 24-bit BMP.
// The file is written beside `path` under a temporary name and renamed over
// it, so a failed save never leaves a truncated picture; a termination
// signal removes the temporary file (app/picture/temporaries.h).  An
// existing `path` that is not a regular file (a device, a FIFO, a socket)
// is written in place instead, and a folder is refused.  Returns 1 on
// success, else 0 after one line on standard error saying why.
int save_bmp(const char* path, int width, int height);

// save_bmp with its message sent to `messages` (nullptr: none) instead of
// standard error.
int save_bmp_reporting(const char* path, int width, int height, std::FILE* messages);

// Stores the low 8 bits of r, g, b at (x, y); ignores positions off the planes.
void img_set(int x, int y, int r, int g, int b);
// Returns (r << 16) + (g << 8) + b of pixel (x, y), which must be on the planes.
int img_get(int x, int y);
