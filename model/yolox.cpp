#include "model/yolox.h"

#include <cstring>

int ai_sizex = 0;
int ai_sizey = 0;

// The network's memory plan and graph are generated from its description;
// until the generated code is in place the program runs no layer and the
// output tensor holds no detection.
void make_param() {}

void models(int8_t*, int, int, int8_t* output, int, int) {
  constexpr int kCells = 3549;
  constexpr int kValuesPerCell = 85;
  std::memset(output, 0, kCells * kValuesPerCell);
}
