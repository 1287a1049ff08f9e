// Convolution parameter sets.
//
// A convolution of any size is cut into runs of the accelerator's three
// kernel forms.  The drivers issue, for every output row and 8-channel output
// group, a chain of accumulating runs over the input tiles and, for kernels
// 5 and 7, over the pieces of each tile.  This file fills the blocks of those
// runs in the same order; only the chain's last block adds the bias, the
// addend and the clamps, since only that run's output is read back.

#include "params/conv_param.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "emu/kvra_emu.h"

namespace kvra::block {
namespace {

// Kernels 5 and 7 are covered by 3 x 3 windows that the driver shifts by rows
// and columns; the windows overlap by one row or column where the kernel does
// not divide evenly, and the overlapping positions stay zero.
constexpr Piece kPieces1[] = {{1, 0, 0, 0, 1, 0, 1}};
constexpr Piece kPieces2[] = {{4, 0, 0, 0, 2, 0, 2}};
constexpr Piece kPieces3[] = {{9, 0, 0, 0, 3, 0, 3}};
constexpr Piece kPieces5[] = {
    {9, 0, 0, 0, 3, 0, 3},  // rows 0-2, columns 0-2
    {9, 0, 2, 0, 3, 1, 3},  // rows 0-2, columns 3-4 (window column 0 is column 2)
    {9, 2, 0, 1, 3, 0, 3},  // rows 3-4, columns 0-2 (window row 0 is row 2)
    {4, 3, 3, 0, 2, 0, 2},  // rows 3-4, columns 3-4
};
constexpr Piece kPieces7[] = {
    {9, 0, 0, 0, 3, 0, 3}, {9, 0, 3, 0, 3, 0, 3}, {9, 0, 6, 0, 3, 0, 1},
    {9, 3, 0, 0, 3, 0, 3}, {9, 3, 3, 0, 3, 0, 3}, {9, 3, 6, 0, 3, 0, 1},
    {9, 6, 0, 0, 1, 0, 3}, {9, 6, 3, 0, 1, 0, 3}, {1, 6, 6, 0, 1, 0, 1},
};

// Every element of a k x k kernel must land in exactly one piece, inside the
// piece's form.
template <std::size_t N>
constexpr bool covers_exactly_once(const Piece (&pieces)[N], int k) {
  int hits[7][7] = {};
  for (const Piece& p : pieces) {
    const int side = p.taps == 9 ? 3 : p.taps == 4 ? 2 : 1;
    if (p.row_begin < 0 || p.col_begin < 0 || p.row_end > side || p.col_end > side) return false;
    for (int r = p.row_begin; r < p.row_end; ++r)
      for (int q = p.col_begin; q < p.col_end; ++q) {
        const int y = p.row0 + r, x = p.col0 + q;
        if (y >= k || x >= k) return false;
        ++hits[y][x];
      }
  }
  for (int y = 0; y < k; ++y)
    for (int x = 0; x < k; ++x)
      if (hits[y][x] != 1) return false;
  return true;
}
static_assert(covers_exactly_once(kPieces1, 1));
static_assert(covers_exactly_once(kPieces2, 2));
static_assert(covers_exactly_once(kPieces3, 3));
static_assert(covers_exactly_once(kPieces5, 5));
static_assert(covers_exactly_once(kPieces7, 7));

}  // namespace

std::span<const Piece> kernel_pieces(int kernel) {
  switch (kernel) {
    case 1: return kPieces1;
    case 2: return kPieces2;
    case 3: return kPieces3;
    case 5: return kPieces5;
    case 7: return kPieces7;
    default: return {};
  }
}

void write_requant(int8_t* block, int taps, const Requant& requant) {
  std::memcpy(block + requant_offset(taps), requant.bytes, sizeof requant.bytes);
}

bool blocks_present(int8_t* const* para, int64_t count) {
  if (count > 0 && para == nullptr) return false;
  for (int64_t n = 0; n < count; ++n)
    if (para[n] == nullptr) return false;
  return true;
}

void clear_blocks(int8_t* const* para, int64_t count) {
  for (int64_t n = 0; n < count; ++n) std::memset(para[n], 0, kBlockBytes);
}

}  // namespace kvra::block

namespace {

using namespace kvra::block;

// The 1 x 1 form sums 24 input channels in one nine-tap run: the driver puts
// the tile's three groups into Line_buf0, Line_buf1 and Line_buf2, and the
// centre taps of those lines (5, 0, 2) carry the weights.
constexpr int kPointwiseTile = 24;
constexpr int kPointwiseTapOfGroup[3] = {5, 0, 2};
constexpr int kPointwiseTaps = 9;

// How one layer is cut into blocks.
struct ConvLayout {
  int64_t groups = 0;  // G, output groups
  int64_t tiles = 0;   // T, input tiles per output group
  int64_t pieces = 1;  // P, pieces per input tile
  int64_t blocks = 0;  // G*T*P, or -1 if that overflows
  bool pointwise = false;
  std::span<const Piece> plan;  // empty for an unknown kernel size

  int8_t* block(int8_t** para, int64_t g, int64_t t, int64_t s) const {
    return para[(g * tiles + t) * pieces + s];
  }
  int taps(int64_t s) const { return pointwise ? kPointwiseTaps : plan[s].taps; }
};

ConvLayout conv_layout(int kernel, int in_channels, int out_channels) {
  ConvLayout l;
  l.pointwise = kernel == 1;
  l.plan = kernel_pieces(kernel);
  l.groups = group_count(out_channels, 8);
  l.tiles = group_count(in_channels, l.pointwise ? kPointwiseTile : 8);
  if (!l.pointwise && !l.plan.empty()) l.pieces = static_cast<int64_t>(l.plan.size());
  l.blocks = checked_mul(l.groups, l.tiles);
  if (l.blocks >= 0) l.blocks = checked_mul(l.blocks, l.pieces);
  return l;
}

// Where each weight of a k x k kernel lands: the piece that holds position
// (y, x) and its tap there, listed once per layer so that the copy below does
// no search.
struct KernelSpot {
  int piece = 0;
  int tap = 0;
};

void spots_of(const ConvLayout& l, int kernel, KernelSpot* spot) {
  for (int64_t s = 0; s < l.pieces; ++s) {
    const Piece& p = l.plan[s];
    for (int r = p.row_begin; r < p.row_end; ++r)
      for (int q = p.col_begin; q < p.col_end; ++q)
        spot[(p.row0 + r) * kernel + p.col0 + q] = {static_cast<int>(s), window_tap(p.taps, r, q)};
  }
}

// The 1 x 1 form: each output channel's weights of one input group are eight
// consecutive bytes of the set and eight consecutive bytes of one tap's row.
void place_pointwise_weights(const ConvLayout& l, const uint8_t* weights, int8_t** para,
                             int64_t in_channels, int64_t out_channels) {
  for (int64_t o = 0; o < out_channels; ++o) {
    const uint8_t* w = weights + o * in_channels;
    const int out_lane = static_cast<int>(o % 8);
    for (int64_t i = 0; i < in_channels; i += 8) {
      const int tap = kPointwiseTapOfGroup[(i / 8) % 3];
      int8_t* block = l.block(para, o / 8, i / kPointwiseTile, 0);
      std::memcpy(block + weight_offset(tap, out_lane, 0), w + i,
                  static_cast<std::size_t>(std::min<int64_t>(8, in_channels - i)));
    }
  }
}

void place_weights(const ConvLayout& l, const uint8_t* weights, int8_t** para, int kernel,
                   int64_t in_channels, int64_t out_channels) {
  if (l.pointwise) {
    place_pointwise_weights(l, weights, para, in_channels, out_channels);
    return;
  }
  const int kk = kernel * kernel;
  KernelSpot spot[49];
  spots_of(l, kernel, spot);
  for (int64_t o = 0; o < out_channels; ++o) {
    const int out_lane = static_cast<int>(o % 8);
    for (int64_t i = 0; i < in_channels; ++i) {
      const uint8_t* w = weights + (o * in_channels + i) * kk;  // w[y*k + x]
      int8_t* const* blocks = &para[(o / 8 * l.tiles + i / 8) * l.pieces];
      const int lane = weight_offset(0, out_lane, static_cast<int>(i % 8));
      for (int e = 0; e < kk; ++e)
        blocks[spot[e].piece][64 * spot[e].tap + lane] = static_cast<int8_t>(w[e]);
    }
  }
}

void place_bias_and_requant(const ConvLayout& l, const uint8_t* bias, const uint8_t* trailer,
                            int8_t** para, int64_t out_channels, int out_mult, int add_mult,
                            int hi, int lo) {
  const auto byte = [](uint8_t b) { return static_cast<int8_t>(b); };
  // Intermediate runs carry no bias term, no addend and no clamp: their
  // output is never read, but their accumulated sum is.
  const Requant partial = {{byte(trailer[0]), byte(trailer[1]), byte(trailer[2]), 0,
                            low_byte(out_mult), 0, 127, -128}};
  const Requant final = {{byte(trailer[0]), byte(trailer[1]), byte(trailer[2]), byte(trailer[3]),
                          low_byte(out_mult), low_byte(add_mult), low_byte(hi), low_byte(lo)}};
  for (int64_t g = 0; g < l.groups; ++g)
    for (int64_t t = 0; t < l.tiles; ++t)
      for (int64_t s = 0; s < l.pieces; ++s) {
        int8_t* block = l.block(para, g, t, s);
        const int taps = l.taps(s);
        for (int64_t j = 0; j < 8 && 8 * g + j < out_channels; ++j)
          block[bias_offset(taps) + j] = byte(bias[8 * g + j]);
        const bool is_final = t == l.tiles - 1 && s == l.pieces - 1;
        write_requant(block, taps, is_final ? final : partial);
      }
}

}  // namespace

void make_conv2d_param(const uint8_t* param, int8_t** para, int kernel, int in_channels,
                       int out_channels, int out_mult, int add_mult, int hi, int lo) {
  const ConvLayout l = conv_layout(kernel, in_channels, out_channels);
  const int64_t in = in_channels, out = out_channels;
  const int64_t weight_bytes = checked_mul(checked_mul(out, in), int64_t{kernel} * kernel);
  // Channel counts whose set or table would not fit in memory are refused.
  if (param == nullptr || l.blocks < 0 || weight_bytes < 0 || !blocks_present(para, l.blocks))
    return;
  clear_blocks(para, l.blocks);
  if (l.plan.empty() || l.blocks == 0) return;

  const uint8_t* bias = param + weight_bytes;
  const uint8_t* trailer = bias + out;
  place_weights(l, param, para, kernel, in, out);
  place_bias_and_requant(l, bias, trailer, para, out, out_mult, add_mult, hi, lo);
}
