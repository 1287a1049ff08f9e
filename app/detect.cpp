#include "app/detect.h"

// Detection decoding reads the network's output; it takes effect together
// with the network itself.  Until then there is nothing to decode.
void show_box() {}

void draw_box(int, int, int, int, int, int, int) {}
