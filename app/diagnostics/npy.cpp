/*
 * Writes and reads .npy files by building and searching the header's text directly. Both writers
 * of whole headers end in the three-argument write_npy_header, which write_float_npy follows with
 * the values. read_float_npy loads the entire file, takes three entries from the header with
 * dict_value, and accepts the data only when its length matches the shape exactly.
 */
#include "app/diagnostics/npy.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kvra {

// The bar in the type text says that byte order does not apply, as elements are single bytes.
bool write_npy_header(std::FILE* file, std::span<const long> shape) {
  return write_npy_header(file, shape, "|i1");
}

bool write_npy_header(std::FILE* file, std::span<const long> shape, const char* descr) {
  // The shape as a Python tuple: "(3, 416, 416)", or "(7,)" for one dimension.
  char tuple[200] = "(";
  // Eight dimensions are the limit of the tuple buffer: each takes at most 22 characters, a
  // separator of two and a long of up to 20, so 176 and the brackets fit in 200.
  for (std::size_t i = 0; i < shape.size() && i < 8; ++i) {
    char dim[24];
    std::snprintf(dim, sizeof dim, i == 0 ? "%ld" : ", %ld", shape[i]);
    std::strcat(tuple, dim);
  }
  std::strcat(tuple, shape.size() == 1 ? ",)" : ")");

  char dict[280];
  const int length = std::snprintf(dict, sizeof dict,
                                   "{'descr': '%s', 'fortran_order': False, 'shape': %s, }",
                                   descr, tuple);
  // Version 1.0: magic, two version bytes, a little-endian 16-bit header
  // length; the header is padded with blanks and ends in a newline so that
  // the data starts on a multiple of 64 bytes.
  constexpr int kPreamble = 10;
  // Rounds preamble, dict and newline up to a multiple of 64, then takes the preamble off again,
  // as the length field does not count it. For int8 and (3, 416, 416) the dict has 66 characters:
  // 10 + 66 + 1 + 63 = 140 rounds down to 128, so padded is 118, filled by 51 blanks and the
  // newline.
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

namespace {

// The value of `key` in the header's dict, as written: 'text', True, (1, 2).
bool dict_value(const std::string& header, const std::string& key, std::string* value) {
  // The key is searched with its quotes, so that the bare word elsewhere does not match.
  const std::size_t at = header.find("'" + key + "'");
  if (at == std::string::npos) return false;
  std::size_t i = header.find(':', at);
  if (i == std::string::npos) return false;
  ++i;
  while (i < header.size() && header[i] == ' ') ++i;
  if (i >= header.size()) return false;
  std::size_t end;
  if (header[i] == '(') {
    end = header.find(')', i);
    if (end == std::string::npos) return false;
    ++end;
  } else if (header[i] == '\'') {
    end = header.find('\'', i + 1);
    if (end == std::string::npos) return false;
    ++end;
  } else {
    // A bare word such as False ends at the next comma or closing brace, which is not part of the
    // value.
    end = header.find_first_of(",}", i);
    if (end == std::string::npos) return false;
  }
  *value = header.substr(i, end - i);
  return true;
}

}  // namespace

bool write_float_npy(const std::string& path, std::span<const long> shape, const float* values,
                     std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  // Starting at 1 makes an empty shape a single value, and a dimension of 0 makes an array without
  // data.
  std::size_t count = 1;
  for (long d : shape) count *= static_cast<std::size_t>(d);
  // The shape is checked first, because the header writer would silently stop at eight dimensions.
  // The values go out in the host's byte order, which the type text declares as little-endian.
  bool ok = shape.size() <= 8 && write_npy_header(file, shape, "<f4") &&
            std::fwrite(values, sizeof(float), count, file) == count;
  // fclose may change errno, so the reason for a failed write is saved before it. Its own result
  // counts too, since buffered bytes may reach the disk only then.
  const int saved = errno;
  if (std::fclose(file) != 0) ok = false;
  if (!ok) {
    *error = path + ": " + std::strerror(saved != 0 ? saved : EIO);
    // A partly written file is removed, so that no later reader finds it.
    std::remove(path.c_str());
  }
  return ok;
}

bool read_float_npy(const std::string& path, std::vector<long>* shape, std::vector<float>* values,
                    std::string* error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::stringstream buffer;
  buffer << f.rdbuf();
  const std::string bytes = buffer.str();
  auto bad = [&](const std::string& why) {
    *error = path + ": " + why;
    return false;
  };
  if (bytes.size() < 10 || bytes.compare(0, 6, "\x93NUMPY") != 0) return bad("not a .npy file");
  const int major = static_cast<unsigned char>(bytes[6]);
  std::size_t header_length = 0, start = 0;
  if (major == 1) {
    header_length = static_cast<unsigned char>(bytes[8]) |
                    static_cast<std::size_t>(static_cast<unsigned char>(bytes[9])) << 8;
    start = 10;
  } else if (major == 2 || major == 3) {
    if (bytes.size() < 12) return bad("not a .npy file");
    // Versions 2 and 3 hold the header length in four little-endian bytes, not two, so the header
    // starts at 12.
    for (int i = 0; i < 4; ++i)
      header_length |= static_cast<std::size_t>(static_cast<unsigned char>(bytes[8 + i])) << (8 * i);
    start = 12;
  } else {
    return bad("an unknown .npy version");
  }
  // The size is known to be at least start here, so the subtraction cannot wrap.
  if (header_length > bytes.size() - start) return bad("a truncated .npy header");
  const std::string header = bytes.substr(start, header_length);
  std::string descr, fortran, dims;
  if (!dict_value(header, "descr", &descr) || !dict_value(header, "fortran_order", &fortran) ||
      !dict_value(header, "shape", &dims))
    return bad("a .npy header without descr, fortran_order or shape");
  // dict_value keeps the quotes of a text, so they belong to the comparison.
  if (descr != "'<f4'") return bad("the array holds " + descr + ", not float32 ('<f4')");
  if (fortran != "False") return bad("a Fortran-ordered array");
  // From here on a failure can leave *shape partly filled; *values is touched only after the last
  // check.
  shape->clear();
  std::size_t count = 1;
  std::string inner = dims.substr(1, dims.size() - 2);
  std::stringstream list(inner);
  std::string item;
  while (std::getline(list, item, ',')) {
    const std::size_t first = item.find_first_not_of(' ');
    // A blank item, as after the last comma of "(7, )", is not a dimension.
    if (first == std::string::npos) continue;
    char* end = nullptr;
    const long d = std::strtol(item.c_str() + first, &end, 10);
    while (*end == ' ' || *end == 'L') ++end;
    if (*end != '\0' || d < 0 || d > (1L << 30)) return bad("a .npy shape of " + dims);
    shape->push_back(d);
    count *= static_cast<std::size_t>(d);
    // Checked after every factor: both count and d are at most 2^30 before the product, so it
    // stays within 2^60 and cannot overflow 64 bits.
    if (count > (1UL << 30)) return bad("an array of more than 2^30 values");
  }
  const std::size_t data = start + header_length;
  // A shape of (2, 3) needs exactly 24 bytes; both missing and trailing bytes are refused.
  if (bytes.size() - data != count * sizeof(float))
    return bad("the data holds " + std::to_string(bytes.size() - data) + " bytes, the shape " +
               dims + " " + std::to_string(count * sizeof(float)));
  values->resize(count);
  // Copied as bytes, because the data in the string need not be aligned for float.
  if (count > 0) std::memcpy(values->data(), bytes.data() + data, count * sizeof(float));
  return true;
}

}  // namespace kvra
