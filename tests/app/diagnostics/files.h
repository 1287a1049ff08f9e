// A whole file as a string, for the tests that read dumps back.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace diagnostics_test {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace diagnostics_test
