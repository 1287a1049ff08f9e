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
// returns 1 and reports width and height each limited to 512.  On refusal
// (missing, unreadable, not a BMP, or a form that cannot be decoded) returns 0,
// reports 0 x 0, leaves the planes untouched and prints one line on standard
// error naming the file and the reason.  Truncated pixel data is decoded as
// far as it goes, with one warning line on standard error.
int load_bmp(const char* path, int* width, int* height);

// The same decoder over a file image already in memory.  `name` names the
// picture in messages, which go to `messages` (nullptr: no messages).
int load_bmp_memory(const uint8_t* data, std::size_t size, const char* name,
                    int* width, int* height, std::FILE* messages);

// The size a BMP file's headers state, before any limit to the planes.
struct PictureExtent {
  long long width = 0;
  long long height = 0;  // rows, whatever their order
};

// load_bmp with its messages sent to `messages` (nullptr: none) and the
// picture's full size stored in *extent (0 x 0 on refusal).
int load_bmp_file(const char* path, int* width, int* height, std::FILE* messages,
                  PictureExtent* extent);

// Writes the planes' width x height pixels as an uncompressed 24-bit BMP.
// The file is written beside `path` under a temporary name and renamed over
// it, so a failed save never leaves a truncated picture.  Returns 1 on
// success, else 0 after one line on standard error saying why.
int save_bmp(const char* path, int width, int height);

// Stores the low 8 bits of r, g, b at (x, y); ignores positions off the planes.
void img_set(int x, int y, int r, int g, int b);
// Returns (r << 16) + (g << 8) + b of pixel (x, y), which must be on the planes.
int img_get(int x, int y);
