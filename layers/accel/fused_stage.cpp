// The stages of the fused drivers; see fused_stage.h.
#include "layers/accel/fused_stage.h"

#include <algorithm>
#include <climits>

namespace kvra::accel {

int TiledRings::line(int64_t group, int64_t row) const {
  if (row < 0 || row >= rows) return kZeroLine;
  const int64_t tile = group / 3;
  return segment_line(base_bank + 9 * (tile / pack) + 3 * (group % 3) + row % 3, tile % pack,
                      pack);
}

int64_t TiledRings::banks(int64_t groups, int pack) {
  const int64_t tiles = (groups + 2) / 3;
  return 9 * ((tiles + pack - 1) / pack);
}

RunGeometry padded_geometry(int kernel, int pad, int out_width) {
  // Output x reads run positions x .. x + k - 1 (edge modes 0, 2 and 3 put
  // it at position x, x and x + 1), which hold row columns x - pad onwards
  // once the lines are read `shift` slots in.  The last window ends at
  // column out_width - 1 - pad + k - 1; the row's right padding covers it
  // when 2 * line_pad - shift >= k - 1.
  const int extra = std::max(0, kernel - 1 - 2 * pad);
  const int edge = kernel == 1 ? 0 : kernel == 2 ? 2 : 3;
  const int margin = kernel == 1 ? 0 : kernel == 2 ? 1 : 2;
  // Widths near the int range stay reported as over-wide rather than wrap.
  const int width = static_cast<int>(std::min<int64_t>(int64_t{out_width} + margin, INT_MAX));
  return RunGeometry{width, edge, extra, pad + extra};
}

void clear_slot_after_rows(const TiledRings& rings, int64_t groups, int width) {
  // Mode 0x11 copies Line_buf1, here the zero line, through the identity
  // block: one zero pixel at Line_out.
  for (int64_t g = 0; g < groups; ++g)
    for (int64_t r = 0; r < std::min<int64_t>(3, rings.rows); ++r)
      ai_run_fast(kZeroLine, kZeroLine, kZeroLine, kZeroLine, rings.line(g, r) + width, 1, 0x11);
}

}  // namespace kvra::accel
