// Rows of pixels between the three picture planes and the interleaved forms
// that files and the input tensor hold: the loops every loaded, fed and
// saved picture runs over all its pixels.
#pragma once

#include <cstdint>

namespace kvra {

// A 24-bit BMP row (blue, green, red for each pixel) into the planes' rows.
void split_bgr_row(const uint8_t* bgr, int count, uint8_t* r, uint8_t* g, uint8_t* b);

// The planes' rows into a 24-bit BMP row (blue, green, red for each pixel).
void join_bgr_row(const uint8_t* r, const uint8_t* g, const uint8_t* b, int count,
                  uint8_t* bgr);

// The planes' rows into an input tensor row: red, green and blue halved
// (0 to 127) for each pixel.
void join_halved_rgb_row(const uint8_t* r, const uint8_t* g, const uint8_t* b, int count,
                         int8_t* rgb);

}  // namespace kvra
