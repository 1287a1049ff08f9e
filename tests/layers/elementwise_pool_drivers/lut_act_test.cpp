// zorv_sigmoid and zorv_lut against hand-worked table entries and against the
// host twins cpu_lut (same table: exact) and cpu_sigmoid (which truncates
// where the table rounds to nearest).

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "layers/accel/lut_act.h"
#include "layers/ref/lut_ref.h"
#include "misc_fixture.h"
#include "params/lut_tables.h"

namespace misc_test {
namespace {

class LutTest : public DriverTest {
 protected:
  Table table;
};

// Values -128..127 spread over one row of `channels` channels.
Map every_value(int channels) {
  const int w = (256 + channels - 1) / channels;
  Map m(w, 1, channels);
  for (int x = 0; x < w; ++x)
    for (int c = 0; c < channels; ++c) m.at(c, 0, x) = static_cast<int8_t>(x * channels + c - 128);
  return m;
}

TEST_F(LutTest, IdentityTableCopiesTheMap) {
  make_clip_lut(&table.ptr, 127, -128);
  for (int c : {1, 3, 8, 16}) {
    Map in = every_value(c);
    Map out(in.width, 1, c);
    int w = in.width, h = 1;
    zorv_lut(out.data(), in.data(), &w, &h, &table.ptr, c, in.stride);
    for (int x = 0; x < in.width; ++x)
      for (int k = 0; k < c; ++k) ASSERT_EQ(out.at(k, 0, x), in.at(k, 0, x)) << c;
  }
}

// The sigmoid table of scale exponent 5, entries worked out in the table
// builder's description; v = 1 is where the twin's truncation shows.
TEST_F(LutTest, SigmoidTableEntries) {
  const uint8_t p = 5;
  make_sigmoid_lut(&p, &table.ptr);
  const int v[] = {-128, -16, -8, -1, 0, 1, 2, 8, 16, 18};
  const int e[] = {0, 2, 15, 56, 64, 72, 80, 113, 126, 127};
  Map in(10, 1, 1), out(10, 1, 1), twin(10, 1, 1);
  for (int x = 0; x < 10; ++x) in.at(0, 0, x) = static_cast<int8_t>(v[x]);
  int w = 10, h = 1;
  zorv_sigmoid(out.data(), in.data(), &w, &h, &table.ptr, 1, in.stride);
  for (int x = 0; x < 10; ++x) EXPECT_EQ(out.at(0, 0, x), e[x]) << "v=" << v[x];
  const int8_t param = 5;
  cpu_sigmoid(twin.data(), in.data(), &w, &h, &param, 1, in.stride);
  EXPECT_EQ(twin.at(0, 0, 5), 71);  // v = 1 on the host: 71.97 truncated
  EXPECT_EQ(w, 10);
  EXPECT_EQ(h, 1);
}

// One channel: one byte per pixel in the map, and the other seven lanes of
// the line are padding that never reaches the destination.
TEST_F(LutTest, OneChannelTouchesOnlyItsBytes) {
  for (int i = 0; i < 256; ++i) table.bytes[i] = static_cast<int8_t>(255 - i);  // -1 - v
  Map in(5, 2, 1), out(5, 2, 1);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 5; ++x) in.at(0, y, x) = static_cast<int8_t>(10 * y + x);
  int w = 5, h = 2;
  zorv_lut(out.data(), in.data(), &w, &h, &table.ptr, 1, in.stride);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 5; ++x) EXPECT_EQ(out.at(0, y, x), -1 - (10 * y + x));
    // A read delivers 6 pixels for 5; nothing past them within the row.
    for (int k = 6; k < out.stride; ++k)
      EXPECT_EQ(out.data()[y * out.stride + k], kSentinel) << y << "," << k;
  }
}

TEST_F(LutTest, NoRowsStillLoadsTheTable) {
  for (int i = 0; i < 256; ++i) table.bytes[i] = static_cast<int8_t>(i * 7);
  Map in(4, 1, 8), out(4, 1, 8);
  int w = 4, h = 0;
  const auto run_mode_before = ai_pt[kvra::kRunMode];
  zorv_sigmoid(out.data(), in.data(), &w, &h, &table.ptr, 8, in.stride);
  EXPECT_EQ(std::memcmp(emu_lut, table.bytes, 256), 0);
  EXPECT_EQ(ai_pt[kvra::kRunMode], run_mode_before);
  for (std::size_t i = 0; i < out.bytes.size; ++i) ASSERT_EQ(out.data()[i], kSentinel);
}

TEST_F(LutTest, MisalignedTableIsReportedAndStillLoaded) {
  alignas(16) int8_t bytes[256 + 16];
  for (int i = 0; i < 256; ++i) bytes[8 + i] = static_cast<int8_t>(i);
  int8_t* misaligned = bytes + 8;
  Map in(4, 1, 8), out(4, 1, 8);
  in.fill(-3);
  int w = 4, h = 1;
  const std::string text =
      stdout_of([&] { zorv_lut(out.data(), in.data(), &w, &h, &misaligned, 8, in.stride); });
  EXPECT_NE(text.find("(ai_lut_write) : datapt("), std::string::npos) << text;
  EXPECT_EQ(out.at(0, 0, 0), -3);  // entry 253 holds the byte 253
}

// The sigmoid table rounds 128 / (1 + e^-x) to nearest, cpu_sigmoid truncates
// it: the driver is one above the twin exactly where the quotient's fraction
// is at least one half (and not saturated), equal elsewhere.  Against cpu_lut
// with the same table the driver is exact, for the sigmoid tables and for
// random ones.
TEST_F(LutTest, MatchesTwinsOnRandomMaps) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(-128, 127);
  int higher_seen = 0;
  for (int iw = 0; iw < 7; ++iw)
    for (int ih = 0; ih < 6; ++ih) {
      const int w0 = kWidths[iw], h0 = kHeights[ih];
      const int c = kChannels[(iw + ih) % 7];
      const bool sigmoid = (iw + ih) % 2 == 0;
      const uint8_t p = static_cast<uint8_t>((iw + 3 * ih) % 7);  // 0..6
      if (sigmoid)
        make_sigmoid_lut(&p, &table.ptr);
      else
        for (auto& e : table.bytes) e = static_cast<int8_t>(byte(rng));

      Map in(w0, h0, c), out(w0, h0, c), twin(w0, h0, c), host(w0, h0, c);
      in.randomise(rng);
      int w = w0, h = h0;
      const std::string text = stdout_of([&] {
        if (sigmoid)
          zorv_sigmoid(out.data(), in.data(), &w, &h, &table.ptr, c, in.stride);
        else
          zorv_lut(out.data(), in.data(), &w, &h, &table.ptr, c, in.stride);
      });
      EXPECT_EQ(text, "") << w0 << "x" << h0 << "x" << c;
      cpu_lut(host.data(), in.data(), &w, &h, &table.ptr, c, in.stride);
      const int8_t param = static_cast<int8_t>(p);
      if (sigmoid) cpu_sigmoid(twin.data(), in.data(), &w, &h, &param, c, in.stride);
      for (int y = 0; y < h0; ++y)
        for (int x = 0; x < w0; ++x)
          for (int k = 0; k < c; ++k) {
            const int got = out.at(k, y, x);
            ASSERT_EQ(got, host.at(k, y, x)) << w0 << "x" << h0 << "x" << c;
            if (!sigmoid) continue;
            const int v = in.at(k, y, x);
            const float xs = static_cast<float>(std::ldexp(v / 128.0, p));
            const double q = 128.0 / (static_cast<double>(std::exp(-xs)) + 1.0);
            const bool rounds_up = q - std::floor(q) >= 0.5 && std::floor(q) < 127;
            const int ref = twin.at(k, y, x);
            ASSERT_EQ(got, rounds_up ? ref + 1 : ref) << "p=" << int(p) << " v=" << v;
            higher_seen += got != ref;
          }
    }
  EXPECT_GT(higher_seen, 0);
}

}  // namespace
}  // namespace misc_test
