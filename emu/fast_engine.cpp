// The choice of run engine, the fast engine's plan of a run, and the checked
// mode that runs both engines and compares them.
//
// The plan is where the fast engine earns its right to skip the reference
// engine's care: it decides which kernel computes the lane values, splits the
// row into the pixels where every weighted tap takes part and the one or two
// end pixels where some drop out, and proves before anything is written that
// every slot the kernels will touch lies inside its line and that the output
// line shares no slot with what the run reads.  A run that fails any of this
// goes to the reference engine.

#include "emu/fast_engine.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "emu/deferred_runs.h"
#include "emu/fast_kernels.h"
#include "emu/kvra_emu.h"
#include "emu/stats.h"

namespace kvra {

RunEngine run_engine_from_environment() {
  const char* name = std::getenv("KVRA_ENGINE");
  if (name == nullptr || *name == '\0') return RunEngine::fast;
  if (std::strcmp(name, "reference") == 0) return RunEngine::reference;
  if (std::strcmp(name, "fast") == 0) return RunEngine::fast;
  if (std::strcmp(name, "checked") == 0) return RunEngine::checked;
  std::fprintf(stderr, "KVRA_ENGINE=%s is not reference, fast or checked: using fast\n", name);
  return RunEngine::fast;
}

// Read once, at start-up.
RunEngine run_engine = run_engine_from_environment();

// ---------------------------------------------------------------------------
// run_param

namespace {

// The built-in blocks as make_run_param writes them, per weights field
// (identity, all-64) and form (one, four, nine taps).
struct BuiltinImages {
  int8_t image[2][3][kBlockBytes] = {};

  BuiltinImages() {
    static constexpr int kTapsField[3] = {1, 2, 3};
    for (int kind = 0; kind < 2; ++kind)
      for (int form = 0; form < 3; ++form)
        make_run_param(image[kind][form], nullptr, kind == 0 ? 1 : 3, kTapsField[form]);
  }
};

const BuiltinImages& builtin_images() {
  static const BuiltinImages images;
  return images;
}

}  // namespace

void make_run_param_fast(int8_t* dst, const int8_t* src, int weights, int taps) {
  if (weights != 1 && weights != 3 && parameter_write_pending) {
    fill_block_from_pending_write(dst);
    return;
  }
  if (weights != 1 && weights != 3) {
    // The compiler's inline copy of a constant 768 bytes is a rep movs,
    // whose start-up costs more than the copy itself.
    if (uses_avx2())
      fast::copy_block_avx2(dst, src);
    else
      std::memcpy(dst, src, kBlockBytes);
    return;
  }
  const int tap_count = tap_count_of(taps);
  const int form = tap_count == 1 ? 0 : tap_count == 4 ? 1 : 2;
  // Only the form's bytes: make_run_param leaves the others as they were.
  const int8_t* image = builtin_images().image[weights == 3][form];
  const std::size_t bytes = 64 * static_cast<std::size_t>(tap_count) + 16;
  if (uses_avx2())
    fast::copy_param_words_avx2(dst, image, bytes, kBlockBytes);  // dst holds a whole block
  else
    std::memcpy(dst, image, bytes);
}

// ---------------------------------------------------------------------------
// The block's shape and the tap lists

namespace {

using fast::BlockShape;
using fast::FastPlan;
using fast::Kernel;
using fast::Piece;
using fast::TapList;

constexpr TapList make_tap_list(uint32_t set) {
  TapList list{};
  for (int t = 0; t < 9; ++t) {
    if (((set >> t) & 1u) == 0) continue;
    list.tap[list.count++] = static_cast<uint8_t>(t);
    const int r = kTapLine[t];
    const auto dx = static_cast<int8_t>(kTapDx[t]);
    if ((list.lines >> r) & 1u) {
      list.dx_lo[r] = std::min(list.dx_lo[r], dx);
      list.dx_hi[r] = std::max(list.dx_hi[r], dx);
    } else {
      list.lines = static_cast<uint8_t>(list.lines | (1u << r));
      list.dx_lo[r] = list.dx_hi[r] = dx;
    }
  }
  return list;
}

struct TapLists {
  TapList list[512];
  constexpr TapLists() : list{} {
    for (uint32_t set = 0; set < 512; ++set) list[set] = make_tap_list(set);
  }
};

constexpr TapLists kTapLists;

// The taps reaching left of the row (dx < 0: 4, 7, 8) and right of it
// (dx > 0: 1, 3, 6).
constexpr uint32_t kLeftTaps = (1u << 4) | (1u << 7) | (1u << 8);
constexpr uint32_t kRightTaps = (1u << 1) | (1u << 3) | (1u << 6);

// The taps of a form present where `ends` drops some.
constexpr uint32_t present_taps(int tap_count, int ends) {
  uint32_t set = (1u << tap_count) - 1;
  if (ends & fast::kDropLeft) set &= ~kLeftTaps;
  if (ends & fast::kDropRight) set &= ~kRightTaps;
  return set;
}

void shape_of(const int8_t* block, int tap_count, BlockShape& shape) {
  if (uses_avx2())
    fast::block_shape_avx2(block, tap_count, shape);
  else
    fast::block_shape_portable(block, tap_count, shape);
}

}  // namespace

namespace fast {

const TapList& tap_list_of(uint32_t set) { return kTapLists.list[set & 511u]; }

void block_shape_portable(const int8_t* block, int tap_count, BlockShape& shape) {
  shape.nonzero = 0;
  uint64_t off_diagonal = 0;
  for (int t = 0; t < tap_count; ++t) {
    uint64_t any = 0;
    for (int o = 0; o < 8; ++o) {
      uint64_t row;  // byte i is w[t][8o+i]
      std::memcpy(&row, block + 64 * t + 8 * o, 8);
      any |= row;
      off_diagonal |= row & ~(uint64_t{0xFF} << (8 * o));
    }
    if (any != 0) shape.nonzero |= 1u << t;
  }
  shape.diagonal = off_diagonal == 0;
}

}  // namespace fast

// ---------------------------------------------------------------------------
// The plan

namespace {

// Which taps drop out at pixel x of a row of width w (tap_present's rule).
int ends_at(int tap_count, int64_t x, int64_t w) {
  int ends = fast::kAllTaps;
  if (x == 0 && tap_count == 9) ends |= fast::kDropLeft;
  if (x == w - 1 && (tap_count == 4 || (tap_count == 9 && w > 1))) ends |= fast::kDropRight;
  return ends;
}

// Pixels lo..hi of one line that a run reads.
struct ReadRange {
  int64_t lo = INT64_MAX;
  int64_t hi = INT64_MIN;

  bool used() const { return lo <= hi; }
  void add(int64_t a, int64_t b) {
    lo = std::min(lo, a);
    hi = std::max(hi, b);
  }
  bool inside(const LineView& line) const {
    return !used() || (line.base != nullptr && lo >= 0 && hi < line.slots);
  }
};

// Whether slots a_lo..a_hi of the line at a and b_lo..b_hi of the line at b
// share a byte (compared as addresses: lines in different memories never do).
bool overlaps(const int8_t* a, int64_t a_lo, int64_t a_hi, const int8_t* b, int64_t b_lo,
              int64_t b_hi) {
  const auto a0 = reinterpret_cast<uintptr_t>(a) + static_cast<uintptr_t>(8 * a_lo);
  const auto a1 = reinterpret_cast<uintptr_t>(a) + static_cast<uintptr_t>(8 * (a_hi + 1));
  const auto b0 = reinterpret_cast<uintptr_t>(b) + static_cast<uintptr_t>(8 * b_lo);
  const auto b1 = reinterpret_cast<uintptr_t>(b) + static_cast<uintptr_t>(8 * (b_hi + 1));
  return a0 < b1 && b0 < a1;
}

bool choose_kernel(const RunInputs& in, const BlockShape& block, FastPlan& plan) {
  const RunMode& m = in.mode;
  plan.tap_max = false;
  plan.lane_max = false;
  if (m.mul && !m.lane_max) {
    plan.kernel = Kernel::mul;
  } else if (block.diagonal) {
    plan.kernel = Kernel::diagonal;
    plan.tap_max = m.tap_max;
    plan.lane_max = m.lane_max;
  } else if (!m.tap_max && !m.lane_max) {
    plan.kernel = Kernel::dense;
  } else {
    return false;  // maxima over a full block: the reference engine's
  }
  return true;
}

// Pixels x0..x1 where the taps that `ends` leaves present take part.
Piece piece_of(const RunInputs& in, const FastPlan& plan, int64_t x0, int64_t x1, int ends) {
  const uint32_t present = present_taps(in.mode.tap_count, ends);
  const uint32_t nonzero = plan.block.nonzero;
  const bool zero_taps_count = plan.kernel == Kernel::diagonal && plan.tap_max;
  return {x0, x1, &fast::tap_list_of(nonzero & present),
          zero_taps_count && (present & ~nonzero) != 0};
}

bool same_taps(const Piece& a, const Piece& b) {
  return a.taps == b.taps && a.zero_candidate == b.zero_candidate;
}

// Splits x_first..x_last into the end pixels whose taps differ from the full
// set and the pixels between.
void split_row(const RunInputs& in, FastPlan& plan) {
  const int taps = in.mode.tap_count;
  int64_t lo = in.x_first;
  int64_t hi = in.x_last;
  if (lo > hi) return;
  const Piece all = piece_of(in, plan, lo, hi, fast::kAllTaps);
  if (lo == 0) {
    const Piece first = piece_of(in, plan, 0, 0, ends_at(taps, 0, in.width));
    if (!same_taps(first, all)) {
      plan.piece[plan.piece_count++] = first;
      lo = 1;
    }
  }
  Piece last{};
  bool has_last = false;
  if (hi == in.width - 1 && hi >= lo) {
    last = piece_of(in, plan, hi, hi, ends_at(taps, hi, in.width));
    has_last = !same_taps(last, all);
    if (has_last) --hi;
  }
  if (lo <= hi) plan.piece[plan.piece_count++] = {lo, hi, all.taps, all.zero_candidate};
  if (has_last) plan.piece[plan.piece_count++] = last;
}

bool plan_run(const RunInputs& in, const BlockShape& shape, FastPlan& plan) {
  plan.block = shape;
  plan.piece_count = 0;
  if (!choose_kernel(in, plan.block, plan)) return false;

  ReadRange reads[3];
  if (plan.kernel == Kernel::mul) {
    if (in.x_first <= in.x_last) {
      plan.piece[plan.piece_count++] = {in.x_first, in.x_last, nullptr, false};
      reads[0].add(in.x_first, in.x_last);
      reads[1].add(in.x_first, in.x_last);
    }
  } else {
    split_row(in, plan);
    for (int k = 0; k < plan.piece_count; ++k) {
      const Piece& p = plan.piece[k];
      const TapList& list = *p.taps;
      for (int r = 0; r < 3; ++r)
        if ((list.lines >> r) & 1u) reads[r].add(p.x0 + list.dx_lo[r], p.x1 + list.dx_hi[r]);
    }
  }

  plan.add_used = in.mode.add_max || in.rq.add_scale != 0;
  ReadRange add_reads;
  ReadRange writes;
  if (in.x_first <= in.x_last) {
    writes.add(in.x_first - in.shift, in.x_last - in.shift);
    if (plan.add_used) add_reads = writes;
  }

  // Everything read and written lies in its line...
  for (int r = 0; r < 3; ++r) {
    if (!reads[r].inside(in.line[r])) return false;
    plan.reads[r] = {reads[r].lo, reads[r].hi};
  }
  if (!add_reads.inside(in.add)) return false;
  if (writes.used() && writes.hi >= in.out.slots) return false;
  // ...and the output shares no slot with what is read.
  if (writes.used()) {
    for (int r = 0; r < 3; ++r)
      if (reads[r].used() && overlaps(in.out.base, writes.lo, writes.hi, in.line[r].base,
                                      reads[r].lo, reads[r].hi))
        return false;
    if (add_reads.used() &&
        overlaps(in.out.base, writes.lo, writes.hi, in.add.base, add_reads.lo, add_reads.hi))
      return false;
  }
  return true;
}

}  // namespace

namespace {

void lane_values(const RunInputs& in, const FastPlan& plan) {
  if (uses_avx2())
    fast::lane_values_avx2(in, plan);
  else
    fast::lane_values_portable(in, plan);
}

void run_planned(const RunInputs& in, const FastPlan& plan) {
  lane_values(in, plan);
  if (uses_avx2())
    fast::output_stage_avx2(in, plan);
  else
    fast::output_stage_portable(in, plan);
}

}  // namespace

bool run_fast(const RunInputs& in) {
  BlockShape shape;
  shape_of(in.weights, in.mode.tap_count, shape);
  FastPlan plan;  // filled by plan_run
  if (!plan_run(in, shape, plan)) return false;
  run_planned(in, plan);
  return true;
}

void measure_output_line_fast(const OutLineView& out, int32_t width, bool carry_on) {
  // Without AVX2 the reference measurement is the portable form.
  if (uses_avx2())
    fast::measure_output_line_avx2(out, width, carry_on);
  else
    measure_output_line(out, width, carry_on);
}

// ---------------------------------------------------------------------------
// The engines as whole runs

void run_with_reference_engine(bool carry_on) {
  const RunInputs in = prepare_run();
  run_reference(in);
  if (in.out.base != emu_line_none) line_memory_changed();
  measure_output_line(in.out, static_cast<int32_t>(in.width), carry_on);
}

// ---------------------------------------------------------------------------
// Decoded runs
//
// The drivers issue the same run registers over and over (every output
// group of a row reads the same input lines), each time with another block.
// What the registers alone decide (the RunInputs but for the requantisation
// bytes) is kept per register set, with the plan made for the last block
// shape met with them; a plan depends on the block only through its
// BlockShape and on whether the addend is used, so it is taken again when
// both match, and made anew otherwise.

namespace {

constexpr int kRunRegisters[7] = {kLineBuf0, kLineBuf1, kLineBuf2, kLineAdd,
                                  kLineOut,  kWidth,    kRunMode};

struct DecodedRun {
  uint64_t registers[7];
  bool used;
  RunInputs in;  // as prepare_run_with gives it, but for `rq`
  // The plan for one block shape; `fast` false when the run is the
  // reference engine's.
  bool plan_known;
  fast::BlockShape shape;
  bool add_used;
  bool fast;
  FastPlan plan;
  // The operands' bound for the plan, found at line_memory_version
  // `bound_version` (0: not found since the plan was made).
  uint64_t bound_version;
  int bound;
};

constexpr int kDecodedRunBits = 7;
DecodedRun decoded_runs[1 << kDecodedRunBits];

// Two independent products rather than a chain of seven: the line values
// are below 2^21 (or 0x100000 / 0x100001), so the first word packs the four
// operand lines without losing what tells the drivers' runs apart.  A
// collision only costs a decoding.
std::size_t decoded_slot(const uint64_t r[7]) {
  const uint64_t lines = r[0] ^ (r[1] << 21) ^ (r[2] << 42) ^ (r[3] << 11);
  const uint64_t rest = r[4] ^ (r[5] << 21) ^ (r[6] << 32);
  const uint64_t h = lines * 0x9E3779B97F4A7C15ull + rest * 0xC2B2AE3D27D4EB4Full;
  return static_cast<std::size_t>(h >> (64 - kDecodedRunBits));
}

// The run registers, each read on its own: ai_run has just stored them one
// 8-byte word at a time, and a wider load over two of those stores cannot
// take its data from them but waits until both have reached the cache.
void read_run_registers(uint64_t r[7]) {
  for (int k = 0; k < 7; ++k) {
    uint64_t v = reg(kRunRegisters[k]);
    asm("" : "+r"(v));  // keeps the compiler from pairing the loads
    r[k] = v;
  }
}

// Word by word, for the same reason: the register values just read may sit
// in 8-byte stack slots, which vector loads would straddle.
bool same_registers(const uint64_t a[7], const uint64_t b[7]) {
  uint64_t differ = 0;
  for (int k = 0; k < 7; ++k) {
    uint64_t d = a[k] ^ b[k];
    asm("" : "+r"(d));  // keeps the comparison in scalar registers
    differ |= d;
  }
  return differ == 0;
}

// The shape of a built-in block (weights field 1 or 3), known without a look.
void builtin_shape(const RunMode& mode, BlockShape& shape) {
  shape.nonzero = (1u << mode.tap_count) - 1;  // identity or all 64
  shape.diagonal = mode.weights == 1;
  shape.identity = mode.weights == 1;
}

// Shapes of the blocks loaded inside the current driver call, by the
// source they were loaded from: a driver cycles through the same few
// hundred blocks row after row.  A collision only costs a look.
struct KnownShape {
  const int8_t* src;
  uint64_t serial;  // driver_call_serial when found
  int tap_count;
  BlockShape shape;
  // The widths of the whole tap list for the dense kernel's grouping
  // (FastPlan's), found at the first dense run with the block.
  int widest_of_three;
  int widest_of_two;
};
constexpr int kKnownShapeBits = 10;
KnownShape known_shapes[1 << kKnownShapeBits];

KnownShape& known_shape_slot(const int8_t* src) {
  const auto h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(src) >> 4) * 0x9E3779B97F4A7C15ull;
  return known_shapes[h >> (64 - kKnownShapeBits)];
}

// The loaded block into run_param with its shape: looked at while copying,
// unless it came from a source whose block was looked at in this call.
// Returns the block's entry, or null outside a driver.
// A block known by its source, pending in a parameter write that holds all
// the run reads of it (weights, bias, requantisation bytes), is read from
// the source, and run_param waits.  Otherwise, with a write pending, the
// block comes from the write's source over the parameter RAM and is looked
// at where it lands.  `block` is where the run reads it.
KnownShape* copy_loaded_block(int tap_count, BlockShape& shape, const int8_t*& block) {
  const auto block_bytes = 64 * static_cast<std::size_t>(tap_count);
  const int8_t* src = parameter_source(block_bytes);
  block = run_param;
  run_param_pending = false;  // every way below fills the whole block
  if (src != nullptr) {
    KnownShape& k = known_shape_slot(src);
    if (k.src == src && k.serial == driver_call_serial && k.tap_count == tap_count) {
      shape = k.shape;
      if (const int8_t* direct = pending_write_source(block_bytes + 16)) {
        defer_run_param();
        block = direct;
      } else if (parameter_write_pending) {
        fill_block_from_pending_write(run_param);
      } else {
        fast::copy_block_avx2(run_param, emu_param);
      }
      return &k;
    }
  }
  const int8_t* ram = emu_param;
  if (parameter_write_pending) {
    fill_block_from_pending_write(run_param);
    ram = run_param;
  }
  fast::copy_block_with_shape_avx2(run_param, ram, tap_count, shape);
  if (src == nullptr) return nullptr;
  KnownShape& k = known_shape_slot(src);
  k = {src, driver_call_serial, tap_count, shape, -1, -1};
  return &k;
}

// Hands the block's tap list widths to a dense plan, finding them first if
// the block's entry has none yet.
void widths_for_plan(KnownShape* k, const int8_t* block, FastPlan& plan) {
  plan.widest_of_three = plan.widest_of_two = -1;
  if (k == nullptr || plan.kernel != Kernel::dense) return;
  if (k->widest_of_three < 0) {
    const fast::TapList& list = fast::tap_list_of(k->shape.nonzero);
    k->widest_of_three = fast::widest_tap_group_avx2(block, list, 3);
    k->widest_of_two = fast::widest_tap_group_avx2(block, list, 2);
  }
  plan.widest_of_three = k->widest_of_three;
  plan.widest_of_two = k->widest_of_two;
}

// Fills run_param as make_run_param does and finds the block's shape on the
// way: the built-in blocks' shapes are known, a loaded block's is found in
// the pass that copies it.  Returns the loaded block's entry, if it has one.
KnownShape* load_run_block(const RunMode& mode, BlockShape& shape, const int8_t*& block) {
  block = run_param;
  if (mode.weights == 1 || mode.weights == 3) {
    if (run_param_pending) settle_run_param();  // only the form's bytes are written
    make_run_param_fast(run_param, emu_param, mode.weights, mode.taps);
    builtin_shape(mode, shape);
  } else if (uses_avx2()) {
    return copy_loaded_block(mode.tap_count, shape, block);
  } else {
    std::memcpy(run_param, emu_param, kBlockBytes);
    fast::block_shape_portable(run_param, mode.tap_count, shape);
  }
  return nullptr;
}

// The entry for the registers now stored, decoded anew when they are not
// the entry's, with run_param filled, the shape of its block and the
// block's entry among the known shapes (null when it has none).
DecodedRun& decoded_run(BlockShape& shape, KnownShape*& known) {
  known = nullptr;
  uint64_t r[7];
  read_run_registers(r);
  DecodedRun& d = decoded_runs[decoded_slot(r)];
  if (!d.used || !same_registers(d.registers, r)) {
    std::memcpy(d.registers, r, sizeof r);
    d.used = true;
    d.in = prepare_run_with(make_run_param_fast);
    d.plan_known = false;
    if (d.in.mode.weights == 1 || d.in.mode.weights == 3)
      builtin_shape(d.in.mode, shape);
    else
      shape_of(d.in.weights, d.in.mode.tap_count, shape);
  } else {
    const int8_t* block;
    known = load_run_block(d.in.mode, shape, block);
    const int block_end = 64 * d.in.mode.tap_count;
    d.in.weights = block;
    d.in.bias = block + block_end;
    d.in.rq = decode_requant(block + block_end + 8);
  }
  return d;
}

// The bound of the operand bytes a dense plan reads, looked at again only
// when line memory may have changed since: inside a driver the same
// registers come once per output group over the same lines.  Outside one
// (or without AVX2, whose kernels do not use it) the kernels look for
// themselves.
int operand_bound_of(DecodedRun& d) {
  if (d.plan.kernel != Kernel::dense || !uses_avx2() || !inside_driver_call())
    return fast::kBoundUnknown;
  if (d.bound_version != line_memory_version) {
    d.bound = fast::operand_bound_avx2(d.in, d.plan);
    d.bound_version = line_memory_version;
  }
  return d.bound;
}

}  // namespace

void forget_decoded_runs() {
  for (DecodedRun& d : decoded_runs) d.used = false;
}

void run_with_fast_engine(bool carry_on) {
  fast::BlockShape shape;
  KnownShape* known;
  DecodedRun& d = decoded_run(shape, known);
  const RunInputs& in = d.in;
  const bool add_used = in.mode.add_max || in.rq.add_scale != 0;
  if (!d.plan_known || d.shape.nonzero != shape.nonzero || d.shape.diagonal != shape.diagonal ||
      d.shape.identity != shape.identity || d.add_used != add_used) {
    d.plan_known = true;
    d.shape = shape;
    d.add_used = add_used;
    d.fast = plan_run(in, shape, d.plan);
    d.bound_version = 0;
  }
  if (d.fast) {
    d.plan.operand_bound = operand_bound_of(d);
    widths_for_plan(known, in.weights, d.plan);
  }
  settle_before_run(in, carry_on);
  if (!d.fast) {
    if (in.weights != run_param) {  // the reference engine reads run_param
      settle_run_param();
      d.in.weights = run_param;
      d.in.bias = run_param + 64 * in.mode.tap_count;
    }
    run_reference(in);
  } else if (in.out.base == emu_line_none && inside_driver_call()) {
    // Into the discard line within a driver: the output stage and the
    // statistics wait until something could see them (deferred_runs.h).
    lane_values(in, d.plan);
    defer_output_stage(in, d.plan.add_used, carry_on);
    return;
  } else {
    run_planned(in, d.plan);
  }
  if (in.out.base != emu_line_none) line_memory_changed();
  if (inside_driver_call())
    defer_statistics(in.out, static_cast<int32_t>(in.width), carry_on);
  else
    measure_output_line_fast(in.out, static_cast<int32_t>(in.width), carry_on);
}

void run_selected_engine(bool carry_on) {
  switch (run_engine) {
    case RunEngine::reference:
      settle_runs();  // the engine may have been switched with a stage pending
      run_with_reference_engine(carry_on);
      break;
    case RunEngine::checked: run_checked(carry_on); break;
    case RunEngine::fast:
    default: run_with_fast_engine(carry_on); break;
  }
}

// ---------------------------------------------------------------------------
// Checked mode

namespace {

constexpr std::size_t kStatBytes = 48 * 8;  // register words 256 to 303
constexpr int kWindowSlots = kAccPositions;  // a run writes at most 512 slots

// Everything a run may change: run_param, the statistics area, and the
// accumulator positions x_first..x_last with the output slots 0..x_last -
// shift of the output buffer and the output line (the slots before p_first
// are compared too, so that a write to the wrong slot shows).
struct RunState {
  alignas(64) int8_t run_param[kRunParamBytes];
  alignas(64) int8_t stats[kStatBytes];
  alignas(64) int8_t acc[kAccPositions * 8 * sizeof(int32_t)];
  alignas(64) int8_t out_buf[kWindowSlots * 8];
  alignas(64) int8_t out_line[kWindowSlots * 8];
};

RunState state_before;
RunState state_reference;

struct Region {
  const char* name;
  int8_t* live;
  std::size_t offset;  // of the copy within RunState
  std::size_t bytes;
};

int regions_of(const RunInputs& in, Region regions[5]) {
  const int64_t x_first = in.x_first;
  const int64_t x_last = in.x_last;
  const int64_t slots = x_first <= x_last ? x_last - in.shift + 1 : 0;
  const auto acc_bytes = static_cast<std::size_t>(x_first <= x_last ? 32 * (x_last - x_first + 1) : 0);
  const auto buf_bytes = static_cast<std::size_t>(8 * slots);
  const auto line_bytes = static_cast<std::size_t>(8 * std::clamp<int64_t>(slots, 0, in.out.slots));
  regions[0] = {"run_param", run_param, offsetof(RunState, run_param), kRunParamBytes};
  regions[1] = {"the statistics area", emu_stat8, offsetof(RunState, stats), kStatBytes};
  regions[2] = {"the accumulator line",
                reinterpret_cast<int8_t*>(emu_line_acc + 8 * std::max<int64_t>(x_first, 0)),
                offsetof(RunState, acc), acc_bytes};
  regions[3] = {"the output buffer", emu_out_buf, offsetof(RunState, out_buf), buf_bytes};
  regions[4] = {"the output line", in.out.base, offsetof(RunState, out_line), line_bytes};
  return 5;
}

int8_t* copy_in(RunState& s, const Region& r) { return reinterpret_cast<int8_t*>(&s) + r.offset; }

void save(RunState& s, const Region* regions, int count, int first) {
  for (int k = first; k < count; ++k)
    if (regions[k].bytes > 0) std::memcpy(copy_in(s, regions[k]), regions[k].live, regions[k].bytes);
}

void restore(RunState& s, const Region* regions, int count) {
  for (int k = 0; k < count; ++k)
    if (regions[k].bytes > 0) std::memcpy(regions[k].live, copy_in(s, regions[k]), regions[k].bytes);
}

[[noreturn]] void report_difference(const Region& r, std::size_t at, int reference, int fast) {
  std::fflush(stdout);
  std::fprintf(stderr,
               "*** kvra checked run: the fast engine differs from the reference engine in %s "
               "at byte %zu (reference %d, fast %d)\n",
               r.name, at, reference, fast);
  std::fprintf(stderr,
               "    run: Line_buf0=%lXh Line_buf1=%lXh Line_buf2=%lXh Line_add=%lXh "
               "Line_out=%lXh Width=%lXh Run_mode=%lXh\n",
               static_cast<unsigned long>(reg(kLineBuf0)), static_cast<unsigned long>(reg(kLineBuf1)),
               static_cast<unsigned long>(reg(kLineBuf2)), static_cast<unsigned long>(reg(kLineAdd)),
               static_cast<unsigned long>(reg(kLineOut)), static_cast<unsigned long>(reg(kWidth)),
               static_cast<unsigned long>(reg(kRunMode)));
  std::abort();
}

// The regions of a run whose output stage or statistics the fast engine
// left pending, compared once they are done against the reference engine's
// results, which stay in state_reference until then: anything that could
// change them settles them first.
Region settled_regions[5];

void compare_regions(const Region* regions, std::initializer_list<int> which) {
  for (const int k : which) {
    const Region& r = regions[k];
    const int8_t* expected = copy_in(state_reference, r);
    if (r.bytes == 0 || std::memcmp(expected, r.live, r.bytes) == 0) continue;
    std::size_t at = 0;
    while (expected[at] == r.live[at]) ++at;
    report_difference(r, at, expected[at], r.live[at]);
  }
}

void compare_settled_stage() { compare_regions(settled_regions, {3, 4}); }
void compare_settled_statistics() { compare_regions(settled_regions, {1}); }

}  // namespace

void run_checked(bool carry_on) {
  // run_param first: preparing the run rewrites it.
  if (run_param_pending) settle_run_param();
  std::memcpy(state_before.run_param, run_param, kRunParamBytes);
  const RunInputs in = prepare_run();
  // A stage left pending by the run before is done (and compared) now,
  // unless this run rewrites all of it.
  settle_before_run(in, carry_on);
  Region regions[5];
  const int count = regions_of(in, regions);
  save(state_before, regions, count, 1);

  run_reference(in);
  measure_output_line(in.out, static_cast<int32_t>(in.width), carry_on);
  save(state_reference, regions, count, 0);

  restore(state_before, regions, count);
  run_with_fast_engine(carry_on);

  if (run_param_pending) settle_run_param();  // compared as a caller would see it
  compare_regions(regions, {0, 2});
  std::copy(regions, regions + count, settled_regions);
  if (output_stage_pending)
    check_when_stage_settled(compare_settled_stage);
  else
    compare_regions(regions, {3, 4});
  if (statistics_pending)
    check_when_statistics_settled(compare_settled_statistics);
  else
    compare_regions(regions, {1});
}

}  // namespace kvra
