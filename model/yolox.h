// The generated YOLOX network: memory plan with parameter set-up, and graph.
#pragma once

#include <cstdint>

// Current map width and height, passed to every driver by address.
extern int ai_sizex;
extern int ai_sizey;

// Lays out every feature map from ai_param upward and builds all parameter
// sets.  Needs ai_init() and set_ram_map() first.
void make_param();

// Runs the whole network on the input tensor and fills the output tensor.
void models(int8_t* input, int width, int height, int8_t* output,
            int src_stride, int dst_stride);
