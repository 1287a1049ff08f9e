// An attention step as a network would chain it, on the accelerator and on
// the host: layer normalisation over the channels, query-key scores, a
// softmax over each query's scores and the scores times the values.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>

#include "layers/accel/dense.h"
#include "layers/accel/norm.h"
#include "layers/ref/dense_ref.h"
#include "layers/ref/norm_ref.h"
#include "params/dense_param.h"
#include "params/lut_tables.h"
#include "tests/layers/dense_drivers/dense_fixture.h"

namespace {

using namespace dense_test;
using misc_test::DriverTest;

constexpr int kTokens = 8, kDepth = 16, kRows = 2;
constexpr int kScoreExponent = 8, kOutputExponent = 7, kSoftmaxScale = 5;
constexpr int kRowStride = 16;  // one softmax row per query, 16-byte aligned

// The scores of each query (one block pixel of N = 8 channels) as a row of
// a one-channel map, and back.
void scores_to_rows(const Map& scores, AlignedBytes& rows) {
  for (int y = 0; y < kRows; ++y)
    for (int i = 0; i < kTokens; ++i)
      for (int k = 0; k < kTokens; ++k)
        rows.data()[kRowStride * (kTokens * y + i) + k] = scores.at(k, y, i);
}
void rows_to_scores(const AlignedBytes& rows, Map& scores) {
  for (int y = 0; y < kRows; ++y)
    for (int i = 0; i < kTokens; ++i)
      for (int k = 0; k < kTokens; ++k)
        scores.at(k, y, i) = rows.data()[kRowStride * (kTokens * y + i) + k];
}

using ChainTest = DriverTest;

TEST_F(ChainTest, AttentionStepOnTheAcceleratorStaysCloseToTheHostChain) {
  std::mt19937 rng(31);
  Map x(kTokens, kRows, kDepth);
  x.randomise(rng);
  std::vector<int8_t> ln = random_bytes(rng, kDepth, -60, 60);
  const auto beta = random_bytes(rng, kDepth, -20, 20);
  ln.insert(ln.end(), beta.begin(), beta.end());
  for (int b : {7, 7, 2}) ln.push_back(static_cast<int8_t>(b));
  AlignedBytes table(768);
  int8_t* ln_para[1] = {table.data()};
  make_layernorm_param(reinterpret_cast<const uint8_t*>(ln.data()), ln_para, kDepth);
  alignas(16) int8_t score_e[16] = {kScoreExponent}, out_e[16] = {kOutputExponent};
  int8_t* score_param = score_e;
  int8_t* out_param = out_e;
  alignas(16) int8_t lut[256];
  int8_t* lut_ptr = lut;
  const int8_t softmax_param[1] = {kSoftmaxScale};
  make_softmax_lut(reinterpret_cast<const uint8_t*>(softmax_param), &lut_ptr);

  struct Stages {
    Map norm{kTokens, kRows, kDepth}, scores{kTokens, kRows, kTokens},
        attention{kTokens, kRows, kTokens}, out{kTokens, kRows, kDepth};
    AlignedBytes rows{std::size_t(kRowStride) * kTokens * kRows},
        softmax{std::size_t(kRowStride) * kTokens * kRows};
  } acc, host;
  int w = kTokens, h = kRows, softmax_rows = kTokens * kRows;

  const std::string printed = stdout_of([&] {
    zorv_layernorm(acc.norm.data(), x.data(), &w, &h, ln_para, kDepth, x.stride);
    zorv_matmul_qk(acc.scores.data(), acc.norm.data(), acc.norm.data(), &w, &h, &score_param,
                   kDepth, acc.norm.stride, acc.scores.stride);
    scores_to_rows(acc.scores, acc.rows);
    zorv_softmax(acc.softmax.data(), acc.rows.data(), &w, &softmax_rows, &lut_ptr, kTokens,
                 kRowStride);
    rows_to_scores(acc.softmax, acc.attention);
    zorv_matmul_av(acc.out.data(), acc.attention.data(), acc.norm.data(), &w, &h, &out_param,
                   kDepth, acc.norm.stride, acc.out.stride);
  });
  EXPECT_EQ(printed, "");

  cpu_layernorm(host.norm.data(), x.data(), &w, &h, ln.data(), kDepth, x.stride);
  cpu_matmul_qk(host.scores.data(), host.norm.data(), host.norm.data(), &w, &h, score_e, kDepth,
                host.norm.stride, host.scores.stride);
  scores_to_rows(host.scores, host.rows);
  cpu_softmax(host.softmax.data(), host.rows.data(), &w, &softmax_rows, softmax_param, kTokens,
              kRowStride);
  rows_to_scores(host.softmax, host.attention);
  cpu_matmul_av(host.out.data(), host.attention.data(), host.norm.data(), &w, &h, out_e, kDepth,
                host.norm.stride, host.out.stride);

  const auto largest_difference = [](const Map& a, const Map& b) {
    int worst = 0;
    for (int y = 0; y < a.height; ++y)
      for (int i = 0; i < a.width; ++i)
        for (int c = 0; c < a.channels; ++c)
          worst = std::max(worst, std::abs(a.at(c, y, i) - b.at(c, y, i)));
    return worst;
  };
  const auto spread = [](const Map& a) {
    int lo = 127, hi = -128;
    for (int y = 0; y < a.height; ++y)
      for (int i = 0; i < a.width; ++i)
        for (int c = 0; c < a.channels; ++c)
          lo = std::min<int>(lo, a.at(c, y, i)), hi = std::max<int>(hi, a.at(c, y, i));
    return hi - lo;
  };

  // Stage by stage, each twin on the accelerator's own input to that stage:
  // the products are exact here (no term leaves eight bits, no sum 16
  // bits), the normalisation and the softmax within their usual distance.
  Stages twin_of_stage;
  cpu_matmul_qk(twin_of_stage.scores.data(), acc.norm.data(), acc.norm.data(), &w, &h, score_e,
                kDepth, acc.norm.stride, twin_of_stage.scores.stride);
  cpu_softmax(twin_of_stage.softmax.data(), acc.rows.data(), &w, &softmax_rows, softmax_param,
              kTokens, kRowStride);
  rows_to_scores(twin_of_stage.softmax, twin_of_stage.attention);
  cpu_matmul_av(twin_of_stage.out.data(), acc.attention.data(), acc.norm.data(), &w, &h, out_e,
                kDepth, acc.norm.stride, twin_of_stage.out.stride);
  EXPECT_LE(largest_difference(acc.norm, host.norm), 8);
  EXPECT_EQ(largest_difference(acc.scores, twin_of_stage.scores), 0);
  EXPECT_LE(largest_difference(acc.attention, twin_of_stage.attention), 5);
  EXPECT_EQ(largest_difference(acc.out, twin_of_stage.out), 0);

  // End to end the softmax magnifies the small differences of the
  // normalisation (a score unit is a quarter in the exponent), so the
  // whole chains are only held to a broad agreement.
  EXPECT_LE(largest_difference(acc.out, host.out), 20);
  // The chain is not degenerate: every stage has a spread of values.
  EXPECT_GE(spread(host.norm), 40);
  EXPECT_GE(spread(host.attention), 60);
  EXPECT_GE(spread(host.out), 30);
}

}  // namespace
