/*
 * Lays the RAM areas end to end from ai_ram_pt, so resizing one moves all later ones; ai_input,
 * for example, starts at 0xC0000 + 0x50000 = 0x110000.
 */
#include "emu/ram_map.h"

#include "emu/kvra_emu.h"

int8_t* ai_x = nullptr;
int8_t* ai_y = nullptr;
int8_t* ai_input = nullptr;
int8_t* ai_add = nullptr;
int8_t* ai_output = nullptr;
int8_t* ai_lut = nullptr;
int8_t* zorv_tmp = nullptr;
int8_t* ai_tmp_param = nullptr;
int8_t* ai_param = nullptr;

void set_ram_map() {
  ai_x = ai_ram_pt;
  ai_y = ai_x + 0xC0000;
  ai_input = ai_y + 0x50000;
  ai_add = ai_input + 0xC000;
  ai_output = ai_add + 0x2000;
  ai_lut = ai_output + 0x2000;
  zorv_tmp = ai_lut + 0x100;
  ai_tmp_param = zorv_tmp + 0x4000000;
  ai_param = ai_tmp_param + 0x300;
}
