// Times of the dense, normalisation, softmax and average-pooling drivers on
// shapes of a small attention block (64 tokens of 64 channels), per run
// engine.  Run with --benchmark_filter=Fast or =Reference to see one side.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "emu/fast_engine.h"
#include "emu/kvra_emu.h"
#include "emu/ram_map.h"
#include "layers/accel/avgpool.h"
#include "layers/accel/dense.h"
#include "layers/accel/norm.h"
#include "params/avgpool_param.h"
#include "params/dense_param.h"
#include "params/lut_tables.h"

namespace {

using kvra::RunEngine;

constexpr int kTokens = 64, kDepth = 64;
constexpr int kStride = 8 * kTokens;  // a row of 64 pixels of eight lanes

struct Setup {
  int8_t* a;
  int8_t* b;
  int8_t* out;
  std::vector<int8_t*> blocks;
  int8_t* table;
  int8_t* lut;
  // Only the first byte is nonzero; scores() and attention() both pass this block.
  alignas(16) int8_t exponent[16] = {10};

  Setup() {
    ai_init();
    set_ram_map();
    // Maps and blocks in accelerator RAM, past the network's plan.
    int8_t* next = ai_param;
    // Hands out consecutive pieces of accelerator RAM, each size rounded up to 16 bytes so that
    // the next piece keeps the alignment of the first: 768 stays 768, while 100 would take 112.
    const auto take = [&next](std::size_t bytes) {
      int8_t* p = next;
      next += (bytes + 15) / 16 * 16;
      return p;
    };
    // The fixed seed gives every run of the program the same operands.
    std::mt19937 rng(5);
    a = take(1 << 20);
    b = take(1 << 20);
    out = take(1 << 20);
    for (std::size_t i = 0; i < (1 << 20); ++i) a[i] = static_cast<int8_t>(rng()), b[i] = static_cast<int8_t>(rng());
    for (int i = 0; i < 64; ++i) blocks.push_back(take(768));
    table = take(2048);
    lut = take(256);
  }
};

Setup& setup() {
  // Built on first use and then shared, so all benchmarks work on the same maps, blocks and
  // tables.
  static Setup s;
  return s;
}

// Only the driver calls are inside the timed loop. The engine is a global switch, so it is put
// back to fast afterwards for whatever runs next.
template <class F>
void time_driver(benchmark::State& state, RunEngine engine, F&& f) {
  Setup& s = setup();
  kvra::run_engine = engine;
  for (auto _ : state) f(s);
  kvra::run_engine = RunEngine::fast;
}

void linear(Setup& s) {
  // The drivers take the sizes by pointer; fresh locals in each call keep anything written to them
  // out of the next iteration.
  int w = 16, h = 1;
  zorv_linear(s.out, s.a, &w, &h, s.blocks.data(), kDepth, kDepth, kStride, kStride);
}
void batchnorm(Setup& s) {
  int w = kTokens, h = 8;
  // The linear layer's blocks take the first 24 (8 groups by 3 triples).
  zorv_batchnorm2d(s.out, s.a, &w, &h, s.blocks.data() + 24, kDepth, kStride);
}
void layernorm(Setup& s) {
  int w = kTokens, h = 1;
  int8_t* para[1] = {s.table};
  zorv_layernorm(s.out, s.a, &w, &h, para, kDepth, kStride);
}
void scores(Setup& s) {
  int w = kTokens, h = 1;
  int8_t* e = s.exponent;
  zorv_matmul_qk(s.out, s.a, s.b, &w, &h, &e, kDepth, kStride, kStride);
}
void softmax(Setup& s) {
  int w = 0, h = kTokens;
  zorv_softmax(s.out, s.a, &w, &h, &s.lut, kTokens, kStride);
}
void attention(Setup& s) {
  int w = kTokens, h = 1;
  int8_t* e = s.exponent;
  zorv_matmul_av(s.out, s.a, s.b, &w, &h, &e, kDepth, kStride, kStride);
}
void avgpool(Setup& s) {
  int w = 52, h = 52;
  zorv_avgpool2d(s.out, s.a, &w, &h, s.blocks.data(), 3, 8, 1, 1, 512, 512);
}

// Fills the parameters of every driver but avgpool. Linear takes blocks 0 to 23 and batchnorm
// starts at 24, so neither overwrites the other.
void prepare_parameters() {
  Setup& s = setup();
  std::vector<uint8_t> bytes(kDepth * kDepth + kDepth + 8, 3);
  make_linear_param(bytes.data(), s.blocks.data(), kDepth, kDepth);
  make_batchnorm2d_param(bytes.data(), s.blocks.data() + 24, kDepth);
  // Bytes 128 to 130 change only after the linear and batchnorm blocks are made, so those two are
  // built from 3s throughout.
  bytes[2 * kDepth] = 7, bytes[2 * kDepth + 1] = 7, bytes[2 * kDepth + 2] = 2;
  int8_t* para[1] = {s.table};
  make_layernorm_param(bytes.data(), para, kDepth);
  const uint8_t p[1] = {3};
  make_softmax_lut(p, &s.lut);
}

void BM_Driver(benchmark::State& state, RunEngine engine, void (*f)(Setup&)) {
  prepare_parameters();
  // The pooling parameters go to the front of the same blocks, over the linear layer's, so they
  // are written only when avgpool is timed. The next benchmark's prepare_parameters() call
  // restores the linear ones.
  if (f == avgpool) make_avgpool2d_param(setup().blocks.data(), 3, 64, 0, 127, -128);
  time_driver(state, engine, f);
}

// Registers a driver twice, once per engine; the name suffixes _Fast and _Reference are what the
// benchmark filter matches.
#define DRIVER_BENCH(name)                                                                  \
  BENCHMARK_CAPTURE(BM_Driver, name##_Fast, RunEngine::fast, name)->Unit(benchmark::kMicrosecond); \
  BENCHMARK_CAPTURE(BM_Driver, name##_Reference, RunEngine::reference, name)                  \
      ->Unit(benchmark::kMicrosecond);

DRIVER_BENCH(linear)
DRIVER_BENCH(batchnorm)
DRIVER_BENCH(layernorm)
DRIVER_BENCH(scores)
DRIVER_BENCH(softmax)
DRIVER_BENCH(attention)
DRIVER_BENCH(avgpool)

}  // namespace
