#include "app/picture/pixel_rows.h"

// The compiler vectorises these strided loops well only with byte shuffles,
// which the baseline x86-64 instruction set lacks: each function gets a
// second, AVX2 build as well, chosen when the program is loaded where the CPU
// has AVX2 (about a tenth of the instructions per pixel).
#if defined(__x86_64__) && defined(__ELF__)
#define KVRA_PIXEL_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KVRA_PIXEL_CLONES
#endif

namespace kvra {

KVRA_PIXEL_CLONES
void split_bgr_row(const uint8_t* __restrict bgr, int count, uint8_t* __restrict r,
                   uint8_t* __restrict g, uint8_t* __restrict b) {
  for (int x = 0; x < count; ++x) {
    b[x] = bgr[3 * x];
    g[x] = bgr[3 * x + 1];
    r[x] = bgr[3 * x + 2];
  }
}

KVRA_PIXEL_CLONES
void join_bgr_row(const uint8_t* __restrict r, const uint8_t* __restrict g,
                  const uint8_t* __restrict b, int count, uint8_t* __restrict bgr) {
  for (int x = 0; x < count; ++x) {
    bgr[3 * x] = b[x];
    bgr[3 * x + 1] = g[x];
    bgr[3 * x + 2] = r[x];
  }
}

KVRA_PIXEL_CLONES
void join_halved_rgb_row(const uint8_t* __restrict r, const uint8_t* __restrict g,
                         const uint8_t* __restrict b, int count, int8_t* __restrict rgb) {
  for (int x = 0; x < count; ++x) {
    // The shift is unsigned: samples 0 to 255 become 0 to 127.
    rgb[3 * x] = static_cast<int8_t>(r[x] >> 1);
    rgb[3 * x + 1] = static_cast<int8_t>(g[x] >> 1);
    rgb[3 * x + 2] = static_cast<int8_t>(b[x] >> 1);
  }
}

}  // namespace kvra
