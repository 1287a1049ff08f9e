// A compiled network loaded at run time: the description (model/description/
// FORMAT.md) read, checked, laid out in accelerator RAM as the generator's
// plan lays it out, its sets built through the library's builders, and its
// calls run through the zorv_* drivers.
//
//   kvra::runtime::Network net;
//   std::string error;
//   if (!net.load_folder("OUT", &error)) ...          // network.net, .tables, .json
//   if (!net.set_up(ai_param, &error)) ...            // after ai_init(), set_ram_map()
//   net.write_input(values);                          // float32 C x H x W
//   net.run();
//   net.read_output(0, result);                       // float32, net.output(0).shape
//
// Everything is allocated by load and set_up; run() and the input and output
// copies allocate nothing.  The layer table (layers()) is the one the
// program's diagnostics take for the generated network, and after_call is
// the same hook.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "model/layer_table.h"

namespace kvra::runtime {

struct TensorInfo {
  std::string name;          // the ONNX tensor's name, or empty
  std::vector<long> shape;   // its shape
};

struct OutputInfo : TensorInfo {
  int map = -1;              // index of the map it copies
  int exponent = 0;          // one unit stands for 2^(exponent - 7)
  bool hwc = false;          // values pixel by pixel (else channel plane by plane)
  bool legacy = false;       // the shipped network's output line (cells x values)
};

struct NetworkData;

class Network {
 public:
  Network();
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Reads DIR/network.net, DIR/network.tables and DIR/network.json.  False
  // with one line in *error when the folder is not a compiled network or a
  // file is malformed.
  bool load_folder(const std::string& dir, std::string* error);

  // Reads a description and its tables (the tables path is not read when
  // the description says tables=standin; empty: <name>.tables beside it).
  bool load_files(const std::string& net_path, const std::string& tables_path,
                  std::string* error);

  // Reads a description from text, with its tables' bytes (ignored for
  // stand-in tables).  `source` names it in messages.
  bool load_text(const std::string& text, const std::vector<uint8_t>& tables,
                 const std::string& source, std::string* error);

  // Lays the maps, slots and the input map out from `base` upward and runs
  // the builders.  Needs ai_init() and set_ram_map().  False when the plan
  // does not fit the accelerator RAM.
  bool set_up(int8_t* base, std::string* error);

  // The input map: channels, width, height, its scale exponent.
  int input_channels() const;
  int input_width() const;
  int input_height() const;
  int input_exponent() const;        // kNoExponent when the description gives none
  const TensorInfo& input_info() const;

  // The input map's bytes in accelerator RAM (S * (G*y + c/8) + L*x + c%8)
  // and its row stride.
  int8_t* input_map() const;
  long input_stride() const;

  // Quantises a float32 C x H x W tensor into the input map (rounded to
  // nearest, ties to even, saturated).
  void write_input(const float* values) const;

  // Runs every call, calling after_call after each when set.
  void run();

  int outputs() const;
  const OutputInfo& output(int i) const;
  long output_values(int i) const;
  // Output i as float32 values in its shape.
  void read_output(int i, float* values) const;
  // Output i as the int8 values it is made of, in the same order.
  void read_output_bytes(int i, int8_t* values) const;

  // The layer table of the calls, in call order.
  std::span<const LayerCall> layers() const;
  // Per call its table set and parameter sets with their tables and
  // builders' numbers: what the check's twins of the library's drivers
  // need beside the layer table.
  std::span<const LayerStages> stages() const;
  // Calls whose sizes after the driver differed from the ones the
  // description leads to (a fault of the interpreter's size rules); 0.
  int size_mismatches() const;

  // The row stride `in` and `out` stand for.
  static constexpr int kInStride = 0x8000;
  static constexpr int kOutStride = 0x8000;

  void (*after_call)(int call_number) = nullptr;

 private:
  std::unique_ptr<NetworkData> d_;
};

}  // namespace kvra::runtime
