// Placeholder until the BMP reader and writer land.
#include "app/image.h"

int load_bmp(const char*, int* width, int* height) {
  *width = 0;
  *height = 0;
  return 0;
}

int save_bmp(const char*, int, int) { return 0; }
