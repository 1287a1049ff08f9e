#include "app/diagnostics/npy.h"

#include <cstring>

namespace kvra {

bool write_npy_header(std::FILE* file, std::span<const long> shape) {
  // The shape as a Python tuple: "(3, 416, 416)", or "(7,)" for one dimension.
  char tuple[96] = "(";
  for (std::size_t i = 0; i < shape.size() && i < 4; ++i) {
    char dim[24];
    std::snprintf(dim, sizeof dim, i == 0 ? "%ld" : ", %ld", shape[i]);
    std::strcat(tuple, dim);
  }
  std::strcat(tuple, shape.size() == 1 ? ",)" : ")");

  char dict[160];
  const int length = std::snprintf(dict, sizeof dict,
                                   "{'descr': '|i1', 'fortran_order': False, 'shape': %s, }",
                                   tuple);
  // Version 1.0: magic, two version bytes, a little-endian 16-bit header
  // length; the header is padded with blanks and ends in a newline so that
  // the data starts on a multiple of 64 bytes.
  constexpr int kPreamble = 10;
  const int padded = (kPreamble + length + 1 + 63) / 64 * 64 - kPreamble;
  unsigned char preamble[kPreamble] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0,
                                       static_cast<unsigned char>(padded & 0xFF),
                                       static_cast<unsigned char>(padded >> 8)};
  if (std::fwrite(preamble, 1, kPreamble, file) != kPreamble) return false;
  if (std::fwrite(dict, 1, static_cast<std::size_t>(length), file) !=
      static_cast<std::size_t>(length))
    return false;
  for (int i = length; i < padded - 1; ++i)
    if (std::fputc(' ', file) == EOF) return false;
  return std::fputc('\n', file) != EOF;
}

}  // namespace kvra
