// The operators of the description format as the interpreter knows them:
// per call op its driver, the driver's arguments in order (by the field
// names of its call lines), the size it leaves, and the call that runs it.
// Per builder its arguments, its table's length and its entry count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/layer_table.h"

namespace kvra::runtime {

// What a call hands its driver, resolved at load.
struct Bound {
  int8_t* dst = nullptr;
  const int8_t* src = nullptr;
  const int8_t* src2 = nullptr;
  int* width = nullptr;
  int* height = nullptr;
  int8_t** sets[4] = {};
  int8_t** lut = nullptr;
  int8_t** add = nullptr;
  int i[16] = {};   // the int arguments (strides included) in the driver's order
  float f[2] = {};  // the float arguments in order
};

enum class ArgKind { kIn, kIn2, kSet, kLut, kAddSet, kInt, kFloat, kStride, kZero, kWidthOrX };

struct ArgSpec {
  ArgKind kind;
  std::string name;     // the field
  std::string klass;    // sets: the kind of line that must fill it
  std::string fallback; // a default ("@field": another field's value), or empty
  int slot = 0;         // sets: 0 to 3
};

enum class SizeRule { kSame, kWindow, kLutPool, kScale, kCat, kFlatten, kTranspose, kWindowPartition };

struct OpEntry {
  const char* op;
  const char* driver;
  LayerOp layer_op;
  std::vector<ArgSpec> args;
  SizeRule size;
  const char* in_channels;   // field the input's channels must equal, or null
  const char* in2_channels;  // field (or "=out") the second input's channels must equal, or null
  const char* out_channels;  // field, or "=in", "=W", "=split", "=shuffle", "=cat", "=flat"
  bool in2_at_out_size;      // the second input has the output's size (an addend)
  void (*invoke)(const Bound& b);
};

// The op of a call line, or null.
const OpEntry* find_op(const std::string& op);

struct BuilderEntry {
  const char* kind;       // the word after `build`
  const char* klass;      // what a call's set slot asks for: conv, dw, lut, add, ...
  bool has_table;
  std::vector<std::string> ints;  // the int arguments in the builder's order
  bool slope;             // a float `slope` after the table
};

const BuilderEntry* find_builder(const std::string& kind);

// The table length and entry count a build line's builder asks for, given
// its int arguments; -1 where the arguments are out of the builder's range.
long builder_table_bytes(const BuilderEntry& b, const int* args);
long builder_entries(const BuilderEntry& b, const int* args);

// Runs the builder.
void run_builder(const BuilderEntry& b, const uint8_t* table, int8_t** set, const int* args,
                 float slope);

}  // namespace kvra::runtime
