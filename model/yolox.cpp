#include "model/yolox.h"

int ai_sizex = 0;
int ai_sizey = 0;

// The network's memory plan and graph are generated from its description;
// until the generated code is in place the program runs no layer.
void make_param() {}

void models(int8_t*, int, int, int8_t*, int, int) {}
