// The road from the picture planes to the network's input tensor.
#pragma once

#include <cstdint>
#include <cstdio>

// Side of the square the network reads from the top-left of the picture.
constexpr int kNetworkSide = 416;

// Swaps rows y and height-1-y of the three planes, turning a bottom-up
// picture top-down and back.
void mirror_planes(int width, int height);

// Clears the part of the input tensor at ai_x that the network reads, so that
// a picture smaller than 416 x 416 meets the same zeros on every run.
void clear_input_tensor();

// Writes R, G and B halved (0 to 127), three bytes per pixel, row y at
// ai_x + y * row_stride, from the planes with row 0 at the top.
void fill_input_tensor(int width, int height, int row_stride);

// The same from planes as the loader leaves them (row 0 at the bottom), for
// a run that does not draw on them: the tensor of mirror_planes() and then
// fill_input_tensor(), without touching the planes.
void fill_input_tensor_bottom_up(int width, int height, int row_stride);

// For a picture of the stated size larger than what the network sees, writes
// one note to `out` naming the columns and rows of the picture (row 0 at the
// top) that the network sees: the top-left 416 x 416 of the part the reader
// keeps, the left 512 columns and the bottom 512 rows.  Writes nothing for a
// picture within 416 x 416.
void note_network_view(const char* path, int64_t width, int64_t height, std::FILE* out);
