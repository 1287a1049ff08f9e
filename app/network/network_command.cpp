/*
 * Loads a compiled network, runs it once on a float tensor from a .npy file and writes each output
 * as floats when an output path is given. The input is checked against the network before the
 * emulator gets its memory, and the network is set up on ai_param after that. Diagnostics start
 * before the input is written, so that the hook is in place for the run, and report after it.
 * Layer records and text reports take separate streams, which keeps the records on standard output
 * free of other lines.
 */
#include "app/network/network_command.h"

#include <time.h>

#include <cstdio>
#include <vector>

#include "app/diagnostics/diagnostics.h"
#include "app/diagnostics/layer_check.h"
#include "app/diagnostics/layer_records.h"
#include "app/diagnostics/npy.h"
#include "emu/kvra_emu.h"
#include "emu/ram_map.h"
#include "model/runtime/network.h"

namespace kvra {
namespace {

int refuse(const std::string& message) {
  std::fprintf(stderr, "models: %s\n", message.c_str());
  return 1;
}

std::string shape_text(const std::vector<long>& shape) {
  std::string s = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + ")";
}

}  // namespace

// The last dot counts as an extension only when it follows the last slash. So "a/r.npy" with i = 2
// gives "a/r_2.npy", while "v1.0/r" gives "v1.0/r_2.npy" because its dot belongs to the folder.
// Output 0 keeps the given name unchanged.
std::string output_tensor_path(const std::string& first, int i) {
  if (i == 0) return first;
  const auto slash = first.rfind('/');
  const auto dot = first.rfind('.');
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string stem = has_ext ? first.substr(0, dot) : first;
  return stem + "_" + std::to_string(i) + (has_ext ? first.substr(dot) : ".npy");
}

int run_network_command(const Options& options) {
  runtime::Network net;
  std::string error;
  if (!net.load_folder(options.network, &error)) return refuse(error);

  // The input tensor, checked before anything is set up.
  std::vector<long> shape;
  std::vector<float> values;
  if (!read_float_npy(options.input_tensor, &shape, &values, &error)) return refuse(error);
  // The number of dimensions, their order and their sizes must all match; an equal count of values
  // is not enough.
  if (shape != net.input_info().shape)
    return refuse(options.input_tensor + ": the input tensor is " + shape_text(shape) +
                  ", the network takes " + shape_text(net.input_info().shape));
  if (net.input_exponent() == kNoExponent)
    return refuse(options.network + ": the input line gives no exponent to quantise by");

  if (ai_init() != 0) return refuse("cannot get memory for the emulated accelerator");
  set_ram_map();
  if (!net.set_up(ai_param, &error)) return refuse(error);

  std::vector<std::vector<float>> results(static_cast<std::size_t>(net.outputs()));
  for (int i = 0; i < net.outputs(); ++i)
    results[static_cast<std::size_t>(i)].assign(static_cast<std::size_t>(net.output_values(i)), 0.0f);
  std::vector<int8_t> first_output(static_cast<std::size_t>(net.output_values(0)));

  std::FILE* records = nullptr;
  const bool records_to_stdout = options.json == "-";
  if (!options.json.empty() && !records_to_stdout) {
    // Opened before the pass, so a path that cannot be opened is reported without first running
    // the network.
    records = std::fopen(options.json.c_str(), "w");
    if (records == nullptr) return refuse(options.json + ": cannot be written");
  } else if (records_to_stdout) {
    records = stdout;
  }
  // With the records on standard output the text reports go nowhere.
  std::FILE* text = records_to_stdout ? std::fopen("/dev/null", "w") : stdout;
  if (text == nullptr) text = stderr;

  DiagnosticsPlan plan;
  plan.dump_dir = options.dump.empty() ? nullptr : options.dump.c_str();
  plan.check = options.check;
  plan.profile = options.profile;
  const PassArguments pass{net.input_map(), runtime::Network::kInStride,
                           runtime::Network::kOutStride};
  bool wants_hook = false;
  // Called on the exits from here on that leave the streams open. It closes only what this
  // function opened: stdout and the stderr fallback stay open for the rest of the program.
  auto close_all = [&]() {
    if (records != nullptr && records != stdout) std::fclose(records);
    if (text != stdout && text != stderr) std::fclose(text);
  };
  if (!start_diagnostics(plan, net.layers(), pass, &wants_hook)) {
    close_all();
    return 1;
  }
  if (options.check) set_check_stages(net.stages());
  if (wants_hook) net.after_call = after_layer;

  net.write_input(values.data());
  if (!diagnostics_before_pass()) {
    close_all();
    return 1;
  }
  timespec start{}, end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  net.run();
  clock_gettime(CLOCK_MONOTONIC, &end);
  // The nanosecond difference may be negative and still gives the right sum: from 1.9 s to 2.1 s
  // it is 1000000 - 800000 = 200000 us, printed as 200.000ms.
  const long us = (end.tv_sec - start.tv_sec) * 1000000L + (end.tv_nsec - start.tv_nsec) / 1000;
  // The pass's time, as a picture's run prints it.
  std::fprintf(text, "Time : %ld.%03ldms\n", us / 1000, us % 1000);
  // The diagnostics take output 0 as the network's raw bytes; the float results are read
  // separately below.
  net.read_output_bytes(0, first_output.data());
  const int status = diagnostics_after_pass(text, first_output.data(), net.output(0).shape);
  // Only status 1 stops here. Any other status is kept and returned at the end, so a failed check
  // still leaves the records and output tensors to look at.
  if (status == 1) {
    close_all();
    return 1;
  }
  if (records != nullptr && (options.check || options.profile) &&
      !write_layer_records(records, net.layers(), options.check, options.profile)) {
    close_all();
    return refuse(options.json + ": cannot be written");
  }
  close_all();

  for (int i = 0; i < net.outputs(); ++i) {
    std::vector<float>& result = results[static_cast<std::size_t>(i)];
    net.read_output(i, result.data());
    if (options.output_tensor.empty()) continue;
    if (!write_float_npy(output_tensor_path(options.output_tensor, i), net.output(i).shape,
                         result.data(), &error))
      return refuse(error);
  }
  return status;
}

}  // namespace kvra
