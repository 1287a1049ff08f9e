// libFuzzer target for the description interpreter's reader: any bytes as a
// network.net (stand-in tables or none), parsed and checked.  It must refuse
// with one line or accept, never crash or touch memory it does not own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/runtime/network.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The first bytes as the tables' file too, for descriptions with real tables.
  const std::vector<uint8_t> tables(data, data + (size < 4096 ? size : 4096));
  kvra::runtime::Network net;
  std::string error;
  const bool loaded = net.load_text(text, tables, "fuzz.net", &error);
  if (!loaded && (error.empty() || error.find('\n') != std::string::npos)) __builtin_trap();
  return 0;
}
