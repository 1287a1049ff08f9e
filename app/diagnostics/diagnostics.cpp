/*
 * Runs the dump, the check and the profile around one pass, as a single plan asks. The start call
 * stores the plan, the layer table and the pass arguments in state shared by the later calls, so
 * it must come first. The hook then works after each layer, and the last call prints the reports
 * and picks the exit status.
 */
#include "app/diagnostics/diagnostics.h"

#include "app/diagnostics/dump.h"
#include "app/diagnostics/layer_check.h"
#include "app/diagnostics/layer_profile.h"

namespace kvra {
namespace {

DiagnosticsPlan plan;
std::span<const LayerCall> layer_table;
PassArguments pass_arguments{};

}  // namespace

bool start_diagnostics(const DiagnosticsPlan& wanted, std::span<const LayerCall> layers,
                       const PassArguments& pass, bool* wants_hook) {
  plan = wanted;
  // Only a view is kept, so the caller's array must outlive the pass.
  layer_table = layers;
  pass_arguments = pass;
  *wants_hook = plan.check || plan.profile;
  if (plan.check) start_check(layers, pass);
  if (plan.profile) start_profile(layers);
  return plan.dump_dir == nullptr || begin_dump(plan.dump_dir);
}

void after_layer(int call_number) {
  if (plan.profile) profile_layer_ends(call_number);
  // The check may compute the layer a second time, so it runs between the two profile calls.
  if (plan.check) check_layer(call_number);
  if (plan.profile) profile_layer_follows();
}

bool diagnostics_before_pass() {
  if (plan.dump_dir != nullptr && !layer_table.empty() &&
      !dump_input(layer_table.front().in[0], pass_arguments))
    return false;
  if (plan.profile) profile_pass_begins();
  return true;
}

int diagnostics_after_pass(std::FILE* out, const int8_t* output, int cells, int values) {
  const long shape[] = {cells, values};
  return diagnostics_after_pass(out, output, shape);
}

int diagnostics_after_pass(std::FILE* out, const int8_t* output, std::span<const long> shape) {
  int status = 0;
  if (plan.check && report_check(out) > 0) status = kCheckFailedStatus;
  if (plan.profile) report_profile(out);
  std::fflush(out);
  if (plan.dump_dir != nullptr) {
    // A failed dump returns 1 even when the check has already set status to 3.
    if (!finish_dump(layer_table, pass_arguments, output, shape)) return 1;
    std::fprintf(out, "Dump %s !\n", plan.dump_dir);
  }
  return status;
}

void abandon_diagnostics() { abandon_dump(); }

}  // namespace kvra
