/*
 * Charges each layer call with the growth of work_counts and of the host clock between two
 * snapshots, all held in one file-level state. start_profile comes first and sizes the tables,
 * profile_pass_begins takes the first snapshot, then profile_layer_ends stores a difference and
 * profile_layer_follows takes the next snapshot. report_profile reads the stored costs after the
 * pass and changes only the ranking.
 */
#include "app/diagnostics/layer_profile.h"

#include <time.h>

#include <algorithm>
#include <vector>

namespace kvra {
namespace {

struct ProfileState {
  // A view, not a copy: the table given to start_profile must stay alive until the last report.
  std::span<const LayerCall> layers;
  std::vector<LayerCost> costs;
  std::vector<int> order;     // for the table of the costliest
  WorkCounts counts_at_start;
  int64_t time_at_start = 0;
};

ProfileState state;

// The monotonic clock does not jump when the wall time is set, so a later reading is never below
// an earlier one. 2 s and 5 ns give 2000000005.
int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void print_layer(std::FILE* out, const char* what, const LayerCall& call, const LayerCost& c) {
  std::fprintf(out,
               "%s %d %s runs=%llu parameter_writes=%llu parameter_bytes=%llu transfers=%llu "
               "transfer_bytes=%llu macs=%lld run_pixels=%llu time_us=%.1f\n",
               what, call.index, call.driver, static_cast<unsigned long long>(c.work.runs),
               static_cast<unsigned long long>(c.work.parameter_writes),
               static_cast<unsigned long long>(c.work.parameter_bytes),
               static_cast<unsigned long long>(c.work.transfers),
               static_cast<unsigned long long>(c.work.transfer_bytes),
               static_cast<long long>(call.macs), static_cast<unsigned long long>(c.work.run_pixels),
               static_cast<double>(c.nanoseconds) / 1000.0);
}

}  // namespace

void start_profile(std::span<const LayerCall> layers) {
  state.layers = layers;
  state.costs.assign(layers.size(), LayerCost{});
  state.order.resize(layers.size());
}

void profile_pass_begins() { profile_layer_follows(); }

void profile_layer_ends(int call_number) {
  // Read before anything else, so that the check and the subtraction below are not charged to the
  // layer.
  const int64_t end = now_ns();
  if (call_number < 1 || call_number > static_cast<int>(state.costs.size())) return;
  LayerCost& cost = state.costs[static_cast<std::size_t>(call_number - 1)];
  cost.work = work_counts - state.counts_at_start;
  cost.nanoseconds = end - state.time_at_start;
}

void profile_layer_follows() {
  state.counts_at_start = work_counts;
  // The clock is read last, so that copying the counters stays out of the next layer's time.
  state.time_at_start = now_ns();
}

std::span<const LayerCost> profile_costs() { return state.costs; }

void report_profile(std::FILE* out) {
  WorkCounts total;
  int64_t total_ns = 0, total_macs = 0;
  for (std::size_t i = 0; i < state.layers.size(); ++i) {
    print_layer(out, "profile", state.layers[i], state.costs[i]);
    total += state.costs[i].work;
    total_ns += state.costs[i].nanoseconds;
    total_macs += state.layers[i].macs;
  }

  // Indices are sorted, not costs, so that costs[i] stays paired with layers[i]. The stable sort
  // keeps layers of equal time in call order.
  for (std::size_t i = 0; i < state.order.size(); ++i) state.order[i] = static_cast<int>(i);
  std::stable_sort(state.order.begin(), state.order.end(), [](int a, int b) {
    return state.costs[static_cast<std::size_t>(a)].nanoseconds >
           state.costs[static_cast<std::size_t>(b)].nanoseconds;
  });
  std::fprintf(out, "costliest layers by host time:\n");
  const std::size_t shown = std::min<std::size_t>(10, state.order.size());
  for (std::size_t r = 0; r < shown; ++r) {
    const auto i = static_cast<std::size_t>(state.order[r]);
    // A layer of 250 ns in a total of 1000 ns shows 25.0%. A total of zero, as when no layer was
    // recorded, shows 0.0% instead of dividing by zero.
    std::fprintf(out, "%2zu. %5.1f%% ", r + 1,
                 total_ns > 0 ? 100.0 * static_cast<double>(state.costs[i].nanoseconds) /
                                    static_cast<double>(total_ns)
                              : 0.0);
    print_layer(out, "layer", state.layers[i], state.costs[i]);
  }
  std::fprintf(out, "total runs=%llu parameter_writes=%llu transfers=%llu macs=%lld time_ms=%.3f\n",
               static_cast<unsigned long long>(total.runs),
               static_cast<unsigned long long>(total.parameter_writes),
               static_cast<unsigned long long>(total.transfers),
               static_cast<long long>(total_macs), static_cast<double>(total_ns) / 1e6);
}

}  // namespace kvra
