/*
 * Loads a line-based network description with its tables, checks it as a whole, lays it out in
 * accelerator RAM and runs it call by call. Loading turns the text into NetworkData: definitions
 * first, then set-up lines, then calls, whose map sizes are followed so that a misfit is reported
 * with its line number. set_up then gives maps, set slots and tables their addresses, runs the
 * builders and binds the calls' pointers. After that, write_input, run and read_output move the
 * data. The drivers share one current width and height, which run compares with the planned sizes
 * after each call.
 */
#include "model/runtime/network.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "emu/kvra_emu.h"
#include "emu/ram_commit.h"
#include "emu/ram_map.h"
#include "model/runtime/ops.h"

namespace kvra::runtime {
namespace {

// Distance between neighbouring set slots in RAM. set_up spaces the slots by it and also keeps one
// such slot before the first entry and one after the last.
constexpr long kSlotBytes = 768;
constexpr long kOutStridePlanned = 32768;  // the row stride `out` stands for
constexpr int kMaxCallInts = 16;

// A description error: the line (0 for the whole file) and what is wrong.
struct Failure {
  int line;
  std::string message;
};

// One description line, split into a keyword, bare words and key=value fields. `used` collects the
// keys that a parser asked for, so that finish can reject the rest.
struct Line {
  int no = 0;
  std::string keyword;
  std::vector<std::string> words;
  std::map<std::string, std::string> fields;
  std::set<std::string> used;
  std::string note;

  bool has(const std::string& key) const { return fields.count(key) > 0; }
};

// Ends parsing by throwing a Failure. load_text and load_folder catch it and turn it into the
// caller's error text, so code that can reach this must run inside one of their try blocks.
[[noreturn]] void fail(int line, const std::string& message) { throw Failure{line, message}; }

// Marks the key as used even when it is absent and a fallback answers. A null fallback makes the
// field mandatory, so a missing one ends the parse.
std::string text_of(Line& l, const std::string& key, const char* fallback = nullptr) {
  l.used.insert(key);
  const auto it = l.fields.find(key);
  if (it != l.fields.end()) return it->second;
  if (fallback == nullptr) fail(l.no, l.keyword + ": field " + key + " is missing");
  return fallback;
}

// Accepts an optional minus sign and decimal digits, nothing else: no plus sign, blanks or empty
// text. At most 12 characters are taken, sign included, which a 64-bit long holds without
// saturating. Leading zeros pass. *value is left alone on failure.
bool parse_int(const std::string& text, long* value) {
  if (text.empty()) return false;
  std::size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size() || text.size() > 12) return false;
  for (std::size_t j = i; j < text.size(); ++j)
    if (text[j] < '0' || text[j] > '9') return false;
  *value = std::strtol(text.c_str(), nullptr, 10);
  return true;
}

// The range is symmetric, so -2147483648 is refused. Callers rely on the bound when they cast the
// result to int.
long int_of(Line& l, const std::string& key, const char* fallback = nullptr) {
  const std::string text = text_of(l, key, fallback);
  long v = 0;
  if (!parse_int(text, &v) || v < -2147483647L || v > 2147483647L)
    fail(l.no, key + "=" + text + " is not a decimal integer");
  return v;
}

// The whole text must be consumed by strtof. The character list also keeps out forms strtof would
// accept, such as hexadecimal floats, inf, nan and leading blanks.
float float_of(Line& l, const std::string& key) {
  const std::string text = text_of(l, key);
  char* end = nullptr;
  // strtof reports a range error through errno but does not clear it on success, so a stale value
  // would reject a good number.
  errno = 0;
  const float v = std::strtof(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v) ||
      text.find_first_not_of("0123456789.-+eE") != std::string::npos)
    fail(l.no, key + "=" + text + " is not a number");
  return v;
}

// Splits at commas. An empty item in the middle, as in 1,,2, fails in parse_int, while one
// trailing comma is tolerated because getline finds nothing after it. Empty text gives an empty
// list, which the callers catch by comparing counts.
std::vector<long> ints_of(Line& l, const std::string& key) {
  std::vector<long> values;
  std::stringstream list(text_of(l, key));
  std::string item;
  while (std::getline(list, item, ',')) {
    long v = 0;
    if (!parse_int(item, &v)) fail(l.no, key + "=... is not a list of decimal integers");
    values.push_back(v);
  }
  return values;
}

// Must come after the line's last field has been asked for, since a key not yet requested counts
// as unknown. The unknown keys are reported together in one message.
void finish(const Line& l) {
  std::string unknown;
  for (const auto& [key, value] : l.fields)
    if (l.used.count(key) == 0) unknown += (unknown.empty() ? "" : ", ") + key;
  if (!unknown.empty()) fail(l.no, l.keyword + ": unknown field(s) " + unknown);
}

// Lines are numbered from 1, blank and comment lines included, so the numbers in messages match an
// editor's. The first word is kept whole as the keyword even if it holds an equals sign, which is
// how tables=standin arrives as a keyword.
std::vector<Line> parse_lines(const std::string& text) {
  std::vector<Line> lines;
  std::istringstream in(text);
  std::string raw;
  int no = 0;
  while (std::getline(in, raw)) {
    ++no;
    Line line;
    line.no = no;
    // Everything from the first hash on is the note. Without a hash, find gives npos and substr
    // returns the full line.
    const auto hash = raw.find('#');
    const std::string body = raw.substr(0, hash);
    if (hash != std::string::npos) line.note = raw.substr(hash + 1);
    // Just the part before the hash is checked. A carriage return is let through because the word
    // splitting below treats it as white space, so files with CRLF line ends parse.
    for (char c : body)
      if (static_cast<unsigned char>(c) < 32 && c != '\t' && c != '\r')
        fail(no, "a control character in the line");
    std::istringstream words(body);
    std::string word;
    if (!(words >> word)) continue;
    line.keyword = word;
    while (words >> word) {
      // The split is at the first equals sign, so a value may itself contain one: a=b=c gives key
      // a and value b=c.
      const auto eq = word.find('=');
      if (eq == std::string::npos) {
        line.words.push_back(word);
        continue;
      }
      const std::string key = word.substr(0, eq);
      if (line.fields.count(key)) fail(no, "field " + key + " given twice");
      line.fields[key] = word.substr(eq + 1);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// Letters, digits and underscore, up to 64 characters, not starting with a digit. The cast to
// unsigned char matters because the ctype functions are undefined for negative char values.
bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return !std::isdigit(static_cast<unsigned char>(name[0]));
}

bool valid_tensor_name(const std::string& name) {
  if (name.empty() || name.size() > 200) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == ':' ||
          c == '/' || c == '-'))
      return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

struct MapDef {
  std::string name;
  int channels = 0;
  int stride_code = 0;    // bytes, or kStrideIn / kStrideOut
  long stride = 0;        // bytes
  bool row = false;
  int exponent = kNoExponent;
  std::string float_name;
  int line = 0;
  long region = 0;        // bytes of its region
  long written = 0;       // rows x groups x stride once written
  int width = 0, height = 0;
  bool is_written = false;
  int writer = 0;         // the call that writes it
  int8_t* data = nullptr;

  // Rounds up, so 20 channels need 3 groups, the last one partly used.
  int groups() const { return (channels + 7) / 8; }
  // Bytes from one pixel to the next within a group. A map with fewer than 8 channels is packed
  // tightly, so 3 channels take 3 bytes a pixel, while 20 channels take 8 in each group, also in
  // the last.
  int lanes() const { return channels < 8 ? channels : 8; }
};

// A numbered group of slot pointers that a call hands to its driver. `setup` is an index into
// NetworkData::setups, not a line number, and stays -1 until check_setup finds the line that fills
// the set. `slots` is empty until set_up.
struct SetDef {
  int number = 0;
  long entries = 0;
  int line = 0;
  int setup = -1;          // the build or point line that fills it
  std::vector<int8_t*> slots;
};

struct TableDef {
  int number = 0;
  long bytes = 0;
  int line = 0;
  std::vector<long> values;     // stand-in literal bytes
  std::vector<long> trailer;    // stand-in trailer
  long offset = 0;              // in the aligned table storage
};

// A checked build or point line. `set` and `table` are indices into the vectors of NetworkData,
// not the node numbers written in the text, and `args` follows the order of the builder's own
// field list.
struct SetupDef {
  int line = 0;
  const BuilderEntry* builder = nullptr;  // null: point
  int set = 0;
  int table = -1;          // index into tables, or -1
  int args[8] = {};
  float slope = 0.0f;
  bool group_requant = false;
  long group_bytes_at = 0;  // where the per-group bytes start in the table
};

// A checked call. Map and set members are indices; for the two inputs -1 is the network's input
// and -2 means the call has none. The sizes are fixed while parsing, and `bound` gets its pointers
// in set_up.
struct CallDef {
  int line = 0;
  const OpEntry* op = nullptr;
  std::string note;
  int out = -1;
  int in = -2;              // map index, -1 the input
  int in2 = -2;
  bool set_size = false;
  int size_w = 0, size_h = 0;   // what the call stores before the driver
  int in_w = 0, in_h = 0;       // what the driver finds
  int out_w = 0, out_h = 0;     // what it leaves
  int sets[4] = {-1, -1, -1, -1};
  int lut = -1, addset = -1;
  // Integer arguments in the order the driver takes them, with strides and fixed zeros included.
  // is_stride marks the entries that the layer table leaves out of its own argument list.
  int ints[kMaxCallInts] = {};
  bool is_stride[kMaxCallInts] = {};
  int int_count = 0;
  float floats[2] = {};
  std::map<std::string, long> named;  // the call's numbers by field, for the checks
  Bound bound;
};

// Everything one network owns. The layer table and the bound arguments point into these vectors
// and strings, so none of them may grow or move after set_up. Each load builds a new object, which
// ends the life of those pointers.
struct NetworkData {
  std::string source;
  std::string name;
  bool standin = false;
  MapDef input;               // name "input"
  bool input_shaped = false;  // the input line gives its shape
  TensorInfo input_info;
  std::vector<MapDef> maps;
  std::map<std::string, int> map_of;
  std::vector<SetDef> sets;
  std::map<int, int> set_of;
  std::vector<TableDef> tables;
  std::map<int, int> table_of;
  std::vector<SetupDef> setups;
  std::vector<CallDef> calls;
  std::vector<OutputInfo> outputs;
  std::vector<uint8_t> table_bytes;   // the .tables file
  // Set up:
  int8_t* table_storage = nullptr;    // 16-byte aligned, every table on a 16-byte boundary
  std::vector<int8_t> table_buffer;
  std::vector<int8_t*> map_pointers;  // the layer table's map addresses
  int8_t* input_pointer = nullptr;
  std::vector<LayerCall> layers;
  std::vector<LayerStages> stages;
  bool ready = false;
  int sizex = 0, sizey = 0;
  int mismatches = 0;
};

namespace {

// Any negative index selects the input, -2 included, so callers must rule out a missing second
// input before asking.
int channels_of(const NetworkData& n, int map) {
  return map < 0 ? n.input.channels : n.maps[static_cast<std::size_t>(map)].channels;
}

const MapDef& map_def(const NetworkData& n, int map) {
  return map < 0 ? n.input : n.maps[static_cast<std::size_t>(map)];
}

// Checks a map line and appends it to the plan. The position in `maps` is also the order in which
// set_up places the regions. The size is not stated here; the call that writes the map supplies
// it.
void parse_map(NetworkData& n, Line& l) {
  if (l.words.empty() || l.words.size() > 2 || (l.words.size() == 2 && l.words[1] != "row"))
    fail(l.no, "map <name> channels=<C> stride=<S> [row]");
  MapDef m;
  m.name = l.words[0];
  if (!valid_name(m.name) || m.name == "input") fail(l.no, "map " + m.name + ": not a map name");
  if (n.map_of.count(m.name)) fail(l.no, "map " + m.name + " given twice");
  m.channels = static_cast<int>(int_of(l, "channels"));
  const std::string stride = text_of(l, "stride");
  if (stride == "out") {
    m.stride_code = kStrideOut;
    m.stride = kOutStridePlanned;
  } else {
    const long s = int_of(l, "stride");
    // Channels sit in eights, so a stride that is a multiple of 16 always holds a whole number of
    // 8-byte pixels.
    if (s < 16 || s % 16 != 0 || s > kOutStridePlanned)
      fail(l.no, "map " + m.name + ": the stride must be a multiple of 16 up to 32768");
    m.stride_code = static_cast<int>(s);
    m.stride = s;
  }
  if (m.channels < 1 || m.channels > 4096)
    fail(l.no, "map " + m.name + ": channels must be 1 to 4096");
  m.row = l.words.size() == 2;
  if (l.has("exponent")) m.exponent = static_cast<int>(int_of(l, "exponent"));
  if (l.has("float")) {
    m.float_name = text_of(l, "float");
    if (!valid_tensor_name(m.float_name))
      fail(l.no, "float=" + m.float_name + ": a tensor name of letters, digits and _ . : / -");
  }
  if (m.exponent != kNoExponent && (m.exponent < -64 || m.exponent > 64))
    fail(l.no, "exponent out of range");
  finish(l);
  m.line = l.no;
  // A full map reserves stride / 8 rows, a square at 8 bytes a pixel. With stride 416 and 16
  // channels that is 2 groups * 416 * 52 rows = 43264 bytes. A row map reserves a single row of
  // its groups.
  m.region = m.row ? m.groups() * m.stride : m.groups() * m.stride * (m.stride / 8);
  n.map_of[m.name] = static_cast<int>(n.maps.size());
  n.maps.push_back(m);
}

// exponent and float may be given alone. Naming one of the four shape fields makes the other three
// mandatory, because each is then read without a fallback. Without a shape, parse_call takes the
// size from the first call that reads the input.
void parse_input(NetworkData& n, Line& l, bool* seen) {
  if (!l.words.empty() || *seen) fail(l.no, "one line input [channels= width= height= stride=]");
  *seen = true;
  if (l.has("exponent")) {
    n.input.exponent = static_cast<int>(int_of(l, "exponent"));
    if (n.input.exponent < -64 || n.input.exponent > 64) fail(l.no, "exponent out of range");
  }
  if (l.has("float")) {
    n.input.float_name = text_of(l, "float");
    if (!valid_tensor_name(n.input.float_name)) fail(l.no, "float=: not a tensor name");
  }
  const bool any = l.has("channels") || l.has("width") || l.has("height") || l.has("stride");
  if (any) {
    n.input_shaped = true;
    n.input.channels = static_cast<int>(int_of(l, "channels"));
    n.input.width = static_cast<int>(int_of(l, "width"));
    n.input.height = static_cast<int>(int_of(l, "height"));
    if (n.input.channels < 1 || n.input.channels > 4096 || n.input.width < 1 ||
        n.input.height < 1 || n.input.width > 4096 || n.input.height > 4096)
      fail(l.no, "input: channels, width and height must be positive (at most 4096)");
    const std::string stride = text_of(l, "stride");
    if (stride == "in") {
      n.input.stride_code = kStrideIn;
      n.input.stride = Network::kInStride;
      if (n.input.channels > 8 || n.input.height > 416 || n.input.width > 4096)
        fail(l.no, "input stride=in holds at most 8 channels and 416 rows");
    } else {
      const long s = int_of(l, "stride");
      if (s < 16 || s % 16 != 0 || s > kOutStridePlanned)
        fail(l.no, "input: the stride must be a multiple of 16 up to 32768, or in");
      n.input.stride_code = static_cast<int>(s);
      n.input.stride = s;
      // Three channels at width 224 need 672 bytes a row, so a stride of 672 is the smallest that
      // passes here.
      if (static_cast<long>(n.input.width) * n.input.lanes() > s)
        fail(l.no, "input: a row of " + std::to_string(n.input.width) +
                       " pixels does not fit the stride");
    }
  }
  finish(l);
}

// Set numbers must rise strictly, which also rules out duplicates. set_up walks the vector as it
// stands, so this order is the order of the slots in RAM.
void parse_set(NetworkData& n, Line& l) {
  if (l.words.size() != 1) fail(l.no, "set <n> entries=<E>");
  long number = 0;
  if (!parse_int(l.words[0], &number) || number < 0) fail(l.no, l.words[0] + " is not a node number");
  SetDef s;
  s.number = static_cast<int>(number);
  s.entries = int_of(l, "entries");
  finish(l);
  if (s.entries < 1 || s.entries > 65536)
    fail(l.no, "set " + l.words[0] + " needs 1 to 65536 entries");
  if (!n.sets.empty() && s.number <= n.sets.back().number)
    fail(l.no, "sets must come in ascending node number");
  s.line = l.no;
  n.set_of[s.number] = static_cast<int>(n.sets.size());
  n.sets.push_back(s);
}

// The order of the table lines matters: it is the order in which set_up cuts the bytes of the
// tables file.
void parse_table(NetworkData& n, Line& l) {
  if (l.words.size() != 1) fail(l.no, "table <n> bytes=<L>");
  long number = 0;
  if (!parse_int(l.words[0], &number) || number < 0) fail(l.no, l.words[0] + " is not a node number");
  if (n.table_of.count(static_cast<int>(number))) fail(l.no, "table " + l.words[0] + " given twice");
  TableDef t;
  t.number = static_cast<int>(number);
  t.bytes = int_of(l, "bytes");
  if (t.bytes < 1 || t.bytes > (64L << 20)) fail(l.no, "table " + l.words[0] + ": 1 byte to 64 MiB");
  if (l.has("values")) {
    t.values = ints_of(l, "values");
    // A values list must cover the table completely. An empty list ends here too, as a table has
    // at least 1 byte.
    if (static_cast<long>(t.values.size()) != t.bytes)
      fail(l.no, "table " + l.words[0] + ": values= does not hold bytes= bytes");
  }
  if (l.has("trailer")) {
    t.trailer = ints_of(l, "trailer");
    if (t.trailer.size() != 8 || t.bytes < 8)
      fail(l.no, "table " + l.words[0] + ": a trailer is 8 bytes of a table of at least 8");
  }
  // Bytes may be written signed or unsigned. Both -1 and 255 become the same int8 when set_up
  // casts them.
  for (const auto* list : {&t.values, &t.trailer})
    for (long v : *list)
      if (v < -128 || v > 255) fail(l.no, "table " + l.words[0] + ": byte out of range");
  finish(l);
  t.line = l.no;
  n.table_of[t.number] = static_cast<int>(n.tables.size());
  n.tables.push_back(t);
}

// Two forms exist. With float, shape or layout present, all three and the exponent are required;
// otherwise the output is of the legacy kind and takes its shape and name from the map later. The
// map name is only noted here, since the calls that write it have not been parsed yet.
void parse_output(NetworkData& n, Line& l, std::vector<std::pair<Line*, std::string>>* pending) {
  if (!l.words.empty()) fail(l.no, "output in=<map> exponent=<p> ...");
  const std::string map = text_of(l, "in");
  OutputInfo o;
  o.exponent = l.has("exponent") ? static_cast<int>(int_of(l, "exponent")) : kNoExponent;
  const bool any = l.has("float") || l.has("shape") || l.has("layout");
  if (any) {
    o.name = text_of(l, "float");
    if (!valid_tensor_name(o.name)) fail(l.no, "float=: not a tensor name");
    std::stringstream dims(text_of(l, "shape"));
    std::string d;
    while (std::getline(dims, d, 'x')) {
      long v = 0;
      if (!parse_int(d, &v) || v < 1) fail(l.no, "shape=<d0>x<d1>x...: positive dimensions");
      o.shape.push_back(v);
    }
    if (o.shape.empty() || o.shape.size() > 8) fail(l.no, "shape=: 1 to 8 dimensions");
    const std::string layout = text_of(l, "layout");
    if (layout != "chw" && layout != "hwc") fail(l.no, "layout=chw or layout=hwc");
    o.hwc = layout == "hwc";
    if (o.exponent == kNoExponent) fail(l.no, "output: exponent= is needed with shape=");
  } else {
    o.legacy = true;
    o.hwc = true;
  }
  if (o.exponent != kNoExponent && (o.exponent < -64 || o.exponent > 64))
    fail(l.no, "exponent out of range");
  finish(l);
  n.outputs.push_back(o);
  // Grows in step with n.outputs, so one index serves both when parse_description resolves the
  // maps. The stored pointer needs the vector of lines to stay put.
  pending->push_back({&l, map});
}

// --------------------------------------------------------------------------
// Set-up lines

void check_setup(NetworkData& n, std::vector<Line*>& lines) {
  int last = -1;
  for (Line* lp : lines) {
    Line& l = *lp;
    SetupDef s;
    s.line = l.no;
    const long number = int_of(l, "set");
    const auto it = n.set_of.find(static_cast<int>(number));
    if (it == n.set_of.end()) fail(l.no, "set " + std::to_string(number) + " has no set line");
    SetDef& set = n.sets[static_cast<std::size_t>(it->second)];
    if (set.setup >= 0) fail(l.no, "set " + std::to_string(number) + " is filled twice");
    if (number <= last) fail(l.no, "build and point lines come in ascending set number");
    last = static_cast<int>(number);
    s.set = it->second;
    if (l.keyword == "point") {
      if (!l.words.empty()) fail(l.no, "point set=<n> table=<t>");
    } else {
      if (l.words.size() != 1) fail(l.no, "build <builder> set=<n> table=<t> ...");
      s.builder = find_builder(l.words[0]);
      if (s.builder == nullptr) fail(l.no, "unknown builder " + l.words[0]);
    }
    // A point line has no builder and always needs a table, since the table itself becomes the
    // set's slot.
    const bool needs_table = s.builder == nullptr || s.builder->has_table;
    if (needs_table) {
      const long t = int_of(l, "table");
      const auto ti = n.table_of.find(static_cast<int>(t));
      if (ti == n.table_of.end()) fail(l.no, "table " + std::to_string(t) + " has no table line");
      s.table = ti->second;
    }
    if (s.builder != nullptr) {
      for (std::size_t i = 0; i < s.builder->ints.size(); ++i)
        s.args[i] = static_cast<int>(int_of(l, s.builder->ints[i]));
      if (s.builder->slope) s.slope = float_of(l, "slope");
      const long bytes = builder_table_bytes(*s.builder, s.args);
      const long entries = builder_entries(*s.builder, s.args);
      // A negative byte count or no entries is how the two size functions reject a set of
      // arguments.
      if (bytes < 0 || entries < 1) fail(l.no, "build " + l.words[0] + ": arguments out of range");
      long wanted = bytes;
      if (l.has("requant")) {
        const std::string klass = s.builder->klass;
        if (text_of(l, "requant") != "group" || (klass != "conv" && klass != "dw"))
          fail(l.no, "requant=group is taken by convolution and depthwise builds only");
        s.group_requant = true;
        // The per-group bytes begin right where the builder's own part of the table ends; set_up
        // copies them from there.
        s.group_bytes_at = bytes;
        // Four bytes for each group of eight output channels, rounded up. With args[2] = 20 there
        // are 3 groups, so 12 bytes are added to what the table must hold.
        wanted += 4 * ((s.args[2] + 7) / 8);
        if (!n.tables[static_cast<std::size_t>(s.table)].trailer.empty())
          fail(l.no, "per-group bytes follow the trailer; give the table as values=");
      }
      if (set.entries != entries)
        fail(l.no, "set " + std::to_string(number) + " has " + std::to_string(set.entries) +
                       " entries, build " + l.words[0] + " fills " + std::to_string(entries));
      // The match is exact in both directions, so a table that is too long is refused as well.
      if (s.table >= 0 && n.tables[static_cast<std::size_t>(s.table)].bytes != wanted)
        fail(l.no, "table " + std::to_string(n.tables[static_cast<std::size_t>(s.table)].number) +
                       " has " + std::to_string(n.tables[static_cast<std::size_t>(s.table)].bytes) +
                       " bytes, build " + l.words[0] + " reads " + std::to_string(wanted));
    }
    finish(l);
    set.setup = static_cast<int>(n.setups.size());
    n.setups.push_back(s);
  }
}

// Gives an empty string for a set that nothing fills, which resolve_set turns into an error.
const char* set_class(const NetworkData& n, int set) {
  const SetDef& s = n.sets[static_cast<std::size_t>(set)];
  if (s.setup < 0) return "";
  const SetupDef& u = n.setups[static_cast<std::size_t>(s.setup)];
  return u.builder == nullptr ? "point" : u.builder->klass;
}

// The relation goes one way: a call that wants a lut takes a sigmoid or point set, but a call that
// wants a sigmoid does not take a lut.
bool class_fits(const std::string& wanted, const std::string& have) {
  if (wanted == have) return true;
  return wanted == "lut" && (have == "sigmoid" || have == "point");
}

// --------------------------------------------------------------------------
// The graph: sizes followed as the drivers change them.

long window_out(long n, long k, long pad, long step) { return (n + 2 * pad - k) / step + 1; }

// Turns a set number from the text into an index into n.sets, and makes sure that a line of a
// fitting class fills the set.
int resolve_set(NetworkData& n, Line& l, const std::string& field, const std::string& klass) {
  const long number = int_of(l, field);
  const auto it = n.set_of.find(static_cast<int>(number));
  if (it == n.set_of.end()) fail(l.no, "set " + std::to_string(number) + " has no set line");
  const std::string have = set_class(n, it->second);
  if (have.empty()) fail(l.no, "set " + std::to_string(number) + " is filled by no line");
  if (!class_fits(klass, have))
    fail(l.no, field + "=" + std::to_string(number) + ": " + l.words[0] + " needs a set of " +
                   klass + ", not " + have);
  return it->second;
}

// Keeps two rules: a map has one writer, and it is read after that writer. As parse_call sets
// is_written at its end, a call cannot name its own output as an input either.
int resolve_map(NetworkData& n, Line& l, const std::string& field, bool for_writing) {
  const std::string name = text_of(l, field);
  if (name == "input") {
    if (for_writing) fail(l.no, "the input is written by no call");
    return -1;
  }
  const auto it = n.map_of.find(name);
  if (it == n.map_of.end()) fail(l.no, "map " + name + " has no map line");
  const MapDef& m = n.maps[static_cast<std::size_t>(it->second)];
  if (for_writing && m.is_written) fail(l.no, "map " + name + " is written twice");
  if (!for_writing && !m.is_written) fail(l.no, field + " reads " + name + " before any call writes it");
  return it->second;
}

// Gives the stride in bytes for the driver after comparing it with the maps it describes. The
// comparison uses the code, not the byte count, so a map declared with stride=in matches the word
// in and not the same number spelled out.
long stride_value(NetworkData& n, Line& l, const ArgSpec& a, CallDef& c) {
  const std::string text = text_of(l, a.name, a.fallback.empty() ? nullptr : a.fallback.c_str());
  int code = 0;
  long bytes = 0;
  if (text == "in") {
    code = kStrideIn;
    bytes = Network::kInStride;
  } else if (text == "out") {
    code = kStrideOut;
    bytes = Network::kOutStride;
  } else {
    long v = 0;
    if (!parse_int(text, &v)) fail(l.no, a.name + "=" + text + " is not a stride");
    code = static_cast<int>(v);
    bytes = v;
  }
  // The maps the stride describes.
  std::vector<int> maps;
  // A source stride is compared with the inputs, a destination stride with the output, and a
  // stride of another name with both.
  const bool src = a.name == "src_stride" || a.name == "sin";
  const bool dst = a.name == "dst_stride" || a.name == "sout";
  if (!dst) {
    maps.push_back(c.in);
    if (c.in2 != -2) maps.push_back(c.in2);
  }
  if (!src) maps.push_back(c.out);
  for (int m : maps) {
    const MapDef& d = map_def(n, m);
    if (d.stride_code != code)
      fail(l.no, a.name + "=" + text + " but " + d.name + " has the stride " +
                     (d.stride_code == kStrideIn    ? std::string("in")
                      : d.stride_code == kStrideOut ? std::string("out")
                                                    : std::to_string(d.stride_code)));
  }
  return bytes;
}

void check_range(const Line& l, const std::string& name, long v, long lo, long hi) {
  if (v < lo || v > hi)
    fail(l.no, name + "=" + std::to_string(v) + " is outside " + std::to_string(lo) + " to " +
                   std::to_string(hi));
}

// The default of -1 can never equal a channel count, so a field that was not recorded fails the
// comparisons in parse_call instead of passing by chance.
long named(const CallDef& c, const char* field, long fallback = -1) {
  const auto it = c.named.find(field);
  return it == c.named.end() ? fallback : it->second;
}

// The order of the list decides: the first name that the call recorded wins, even if later ones
// are present too.
long first_named(const CallDef& c, std::initializer_list<const char*> fields, long fallback) {
  for (const char* f : fields)
    if (c.named.count(f)) return c.named.at(f);
  return fallback;
}

// Checks one call and works out what it leaves behind. The size pointers carry the current width
// and height from call to call, just as the drivers' shared size does in run. The output map gets
// its dimensions and writer at the end, after the size and channel checks, so that later calls can
// read it.
void parse_call(NetworkData& n, Line& l, int number, int* size_w, int* size_h, bool* size_known) {
  CallDef c;
  c.line = l.no;
  c.note = l.note;
  if (l.words.size() != 1) fail(l.no, "call <op> out=<map> in=<map> ...");
  c.op = find_op(l.words[0]);
  if (c.op == nullptr) fail(l.no, "unknown op " + l.words[0]);
  const OpEntry& op = *c.op;
  c.out = resolve_map(n, l, "out", true);
  // The inputs are resolved ahead of the other arguments because the stride check needs both input
  // indices and the output index.
  for (const ArgSpec& a : op.args) {
    if (a.kind == ArgKind::kIn) c.in = resolve_map(n, l, "in", false);
    if (a.kind == ArgKind::kIn2) c.in2 = resolve_map(n, l, "in2", false);
  }
  // The sizes.
  const std::string size = text_of(l, "size");
  // keep takes over the size left by the preceding call, so it is refused until some call has
  // stated one, even if the input line gives a shape.
  if (size == "keep") {
    if (!*size_known) fail(l.no, "size=keep before any size is known");
  } else {
    const auto x = size.find('x');
    long w = 0, h = 0;
    if (x == std::string::npos || !parse_int(size.substr(0, x), &w) ||
        !parse_int(size.substr(x + 1), &h) || w < 1 || h < 1 || w > 65536 || h > 65536)
      fail(l.no, "size=<W>x<H> or size=keep");
    // Tells run to store this size before the driver starts. With keep, the driver finds what the
    // previous call left.
    c.set_size = true;
    c.size_w = *size_w = static_cast<int>(w);
    c.size_h = *size_h = static_cast<int>(h);
    *size_known = true;
  }
  c.in_w = *size_w;
  c.in_h = *size_h;
  const MapDef& in = map_def(n, c.in);
  // The driver sees the shared size and not the map's own, so the two must agree or rows would be
  // read at the wrong width.
  if (c.in >= 0 && (in.width != c.in_w || in.height != c.in_h))
    fail(l.no, "the sizes hold " + std::to_string(c.in_w) + "x" + std::to_string(c.in_h) + " but " +
                   in.name + " is " + std::to_string(in.width) + "x" + std::to_string(in.height));
  if (c.in < 0 && n.input_shaped && (n.input.width != c.in_w || n.input.height != c.in_h))
    fail(l.no, "the sizes hold " + std::to_string(c.in_w) + "x" + std::to_string(c.in_h) +
                   " but the input is " + std::to_string(n.input.width) + "x" +
                   std::to_string(n.input.height));
  if (c.in < 0 && !n.input_shaped) {
    // The shipped network's input tensor: the size the first call that
    // reads it stores, at most the program's 416 x 416.
    if (n.input.width == 0) {
      if (c.in_w > 416 || c.in_h > 416) fail(l.no, "the input tensor holds at most 416x416");
      n.input.width = c.in_w;
      n.input.height = c.in_h;
    } else if (n.input.width != c.in_w || n.input.height != c.in_h) {
      fail(l.no, "the sizes hold " + std::to_string(c.in_w) + "x" + std::to_string(c.in_h) +
                     " but the input is " + std::to_string(n.input.width) + "x" +
                     std::to_string(n.input.height));
    }
  }
  // The arguments in the driver's order.
  for (const ArgSpec& a : op.args) {
    // Each case appends to c.ints in table order, which is the order Bound hands to the driver.
    // Moving an argument in the op's list therefore changes the call itself.
    switch (a.kind) {
      case ArgKind::kIn:
      case ArgKind::kIn2:
        break;
      case ArgKind::kSet:
        c.sets[a.slot] = resolve_set(n, l, a.name, a.klass);
        break;
      case ArgKind::kLut:
        c.lut = resolve_set(n, l, a.name, a.klass);
        break;
      case ArgKind::kAddSet:
        c.addset = resolve_set(n, l, a.name, a.klass);
        break;
      case ArgKind::kInt:
      case ArgKind::kWidthOrX: {
        long v = 0;
        if (a.kind == ArgKind::kWidthOrX && text_of(l, a.name) == "x") {
          // A fallback that starts with @ copies another field of the same call, so @k takes the
          // value of k. That field must stand earlier in the op's list, since named would
          // otherwise return -1.
          v = c.in_w;
        } else if (!a.fallback.empty() && a.fallback[0] == '@' && !l.has(a.name)) {
          l.used.insert(a.name);
          v = named(c, a.fallback.c_str() + 1);
        } else {
          v = int_of(l, a.name, a.fallback.empty() ? nullptr : a.fallback.c_str());
        }
        c.named[a.name] = v;
        c.ints[c.int_count++] = static_cast<int>(v);
        break;
      }
      case ArgKind::kZero:
        c.ints[c.int_count++] = 0;
        break;
      case ArgKind::kStride:
        c.is_stride[c.int_count] = true;
        c.ints[c.int_count++] = static_cast<int>(stride_value(n, l, a, c));
        break;
      case ArgKind::kFloat: {
        // The marker entry tells the second float from the first: the first goes to floats[0], the
        // next to floats[1]. The hash keeps the key apart from real fields, as a hash starts a
        // comment in the text.
        const int i = c.named.count("#floats") ? 1 : 0;
        c.named["#floats"] = 1;
        c.floats[i] = float_of(l, a.name);
        break;
      }
    }
  }
  finish(l);
  // The numbers the drivers can carry.
  for (const char* k : {"k", "kernel", "kernel1", "kernel2", "kernel3", "kernel4", "pool"})
    if (c.named.count(k)) check_range(l, k, c.named[k], 1, 13);
  for (const char* k : {"step", "pool_step", "factor"})
    if (c.named.count(k)) check_range(l, k, c.named[k], 1, 15);
  for (const char* k : {"pad", "pool_pad"})
    if (c.named.count(k)) check_range(l, k, c.named[k], 0, 15);
  for (const char* k : {"wrap_width", "wrap_height"})
    if (c.named.count(k)) check_range(l, k, c.named[k], 1, 65536);
  for (const char* k : {"shift_x", "shift_y"})
    if (c.named.count(k)) check_range(l, k, c.named[k], -65536, 65536);
  for (const char* k : {"lanes"})
    if (c.named.count(k)) check_range(l, k, c.named[k], 8, 4096);
  for (const char* k : {"c", "cin", "cout", "channels", "in_channels", "out_channels",
                        "mid_channels", "mid1_channels", "mid2_channels", "depth", "n", "c1", "c2"})
    if (c.named.count(k)) check_range(l, k, c.named[k], 1, 4096);
  // Channels.
  const long in_channels = channels_of(n, c.in);
  // An op without a channel field skips this comparison; for the others the stated count must
  // equal that of the input map.
  if (op.in_channels != nullptr && named(c, op.in_channels) != in_channels)
    fail(l.no, in.name + " has " + std::to_string(in_channels) + " channels, the call says " +
                   std::to_string(named(c, op.in_channels)));
  long out_channels = 0;
  // A rule that starts with an equals sign is computed below; any other text names the field that
  // holds the output's channel count.
  const std::string rule = op.out_channels;
  if (rule == "=in") {
    out_channels = in_channels;
  } else if (rule == "=W") {
    out_channels = c.in_w;
  } else if (rule == "=split") {
    // Both ends are included, so first=8 and last=15 keep 8 channels.
    const long first = named(c, "first"), last = named(c, "last");
    check_range(l, "first", first, 0, in_channels - 1);
    check_range(l, "last", last, first, in_channels - 1);
    out_channels = last - first + 1;
  } else if (rule == "=shuffle") {
    const long f = named(c, "factor");
    // Factor squared channels are folded into one: 64 channels with factor 2 leave 16.
    if (in_channels % (f * f) != 0) fail(l.no, "channels must be a multiple of factor squared");
    out_channels = in_channels / (f * f);
  } else if (rule == "=flat") {
    // Form 2 lays the channel planes end to end: one channel, new_width pixels.
    out_channels = named(c, "form") == 2 ? 1 : in_channels;
  } else if (rule == "=cat") {
    // Mode 1 joins along the channels and adds the two counts. In the other case the rows are
    // joined and the count stays c1.
    out_channels = named(c, "mode") == 1 ? named(c, "c1") + named(c, "c2") : named(c, "c1");
  } else {
    out_channels = named(c, rule.c_str());
  }
  const MapDef& out = n.maps[static_cast<std::size_t>(c.out)];
  if (out.channels != out_channels)
    fail(l.no, out.name + " has " + std::to_string(out.channels) + " channels, the call writes " +
                   std::to_string(out_channels));
  if (c.in2 != -2 && op.in2_channels != nullptr) {
    const long want = std::string(op.in2_channels) == "=out" ? out_channels : named(c, op.in2_channels);
    if (channels_of(n, c.in2) != want)
      fail(l.no, map_def(n, c.in2).name + " has " + std::to_string(channels_of(n, c.in2)) +
                     " channels, the call says " + std::to_string(want));
  }
  // The size the driver leaves.
  long w = c.in_w, h = c.in_h;
  switch (op.size) {
    case SizeRule::kSame:
      break;
    case SizeRule::kWindow: {
      // The defaults of 1, 1 and 0 leave the size unchanged for an op that lacks these fields: (n
      // + 0 - 1) / 1 + 1 = n.
      const long k = first_named(c, {"k", "kernel"}, 1), s = named(c, "step", 1), p = named(c, "pad", 0);
      w = window_out(c.in_w, k, p, s);
      h = window_out(c.in_h, k, p, s);
      break;
    }
    case SizeRule::kLutPool: {
      const long k = named(c, "kernel"), p = named(c, "pad");
      // A convolution with step 1 comes first, then the pooling window runs over its result. From
      // 416 with kernel 3 and pad 1 the first stage keeps 416; pool 2 with step 2 and no padding
      // then gives 208.
      const long w1 = c.in_w + 2 * p - k + 1, h1 = c.in_h + 2 * p - k + 1;
      const long pool = named(c, "pool"), ps = named(c, "pool_step"), pp = named(c, "pool_pad");
      w = window_out(w1, pool, pp, ps);
      h = window_out(h1, pool, pp, ps);
      break;
    }
    case SizeRule::kScale: {
      const long f = first_named(c, {"factor", "step"}, 1);
      w = c.in_w * f;
      h = c.in_h * f;
      break;
    }
    case SizeRule::kCat: {
      const long mode = named(c, "mode");
      const MapDef& a = map_def(n, c.in);
      const MapDef& b2 = map_def(n, c.in2);
      const int aw = c.in < 0 ? n.input.width : a.width, ah = c.in < 0 ? n.input.height : a.height;
      if (mode == 1) {
        // In a channel join the size stays as it is, so both maps must already have it.
        if (aw != c.in_w || ah != c.in_h || b2.width != c.in_w || b2.height != c.in_h)
          fail(l.no, "a channel join needs both inputs at the current size");
      } else {
        if (named(c, "c1") != named(c, "c2") || named(c, "w1") != aw || named(c, "w2") != b2.width ||
            ah != c.in_h || b2.height != c.in_h || channels_of(n, c.in2) != named(c, "c1"))
          fail(l.no, "a row join needs the inputs' channels, widths and the current height");
        // A row join sets the rows side by side: widths add up, height and channel count stay.
        w = named(c, "w1") + named(c, "w2");
      }
      break;
    }
    case SizeRule::kFlatten:
      if (named(c, "form") == 2) {
        // The C planes of W x H bytes, one after the other, as one row.
        if (named(c, "new_width") != in_channels * c.in_w * c.in_h)
          fail(l.no, "form 2 lays out " + std::to_string(in_channels * c.in_w * c.in_h) +
                         " values: new_width must be that");
        w = named(c, "new_width");
      } else {
        w = c.in_w * c.in_h;
      }
      h = 1;
      break;
    case SizeRule::kTranspose:
      // The width becomes the input's channel count, while the height is kept.
      w = in_channels;
      break;
    case SizeRule::kWindowPartition: {
      const long ww = named(c, "win_w"), wh = named(c, "win_h");
      check_range(l, "win_w", ww, 1, c.in_w);
      check_range(l, "win_h", wh, 1, c.in_h);
      // Each window becomes a row of its pixels and the windows are stacked as rows. A 16x16 map
      // with 8x8 windows gives 64 wide and 4 high; pixels past the last whole window are not
      // counted.
      w = ww * wh;
      h = (c.in_w / ww) * (c.in_h / wh);
      break;
    }
  }
  if (w < 1 || h < 1) fail(l.no, "the call leaves no pixel (" + std::to_string(w) + "x" +
                                     std::to_string(h) + ")");
  // Joins have compared both inputs above. For the other ops the second input must have the size
  // before or after the call, depending on in2_at_out_size.
  if (c.in2 != -2 && op.size != SizeRule::kCat) {
    const MapDef& second = map_def(n, c.in2);
    const long ww = op.in2_at_out_size ? w : c.in_w, wh = op.in2_at_out_size ? h : c.in_h;
    if (second.width != ww || second.height != wh)
      fail(l.no, second.name + " is " + std::to_string(second.width) + "x" +
                     std::to_string(second.height) + ", the call needs " + std::to_string(ww) +
                     "x" + std::to_string(wh));
  }
  // The output's region.
  MapDef& o = n.maps[static_cast<std::size_t>(c.out)];
  const long rows = o.row ? 1 : o.stride / 8;
  if (h > 1 && o.row) fail(l.no, o.name + " is a one-row map");
  // With stride 416 and 16 channels a map can be at most 52 wide and 52 high. With 3 channels the
  // pixels are 3 bytes apart, so 138 fit in a row, yet the limit of 52 rows remains.
  if (w * o.lanes() > o.stride || h > rows)
    fail(l.no, "a " + std::to_string(w) + "x" + std::to_string(h) +
                   " map does not fit the region of " + o.name);
  // An input row read through the stride must lie within its map's too.
  for (int m : {c.in, c.in2}) {
    // -2 stands for no second input. An input without a declared shape is left out, as its width
    // was bounded when the first reader fixed it.
    if (m == -2) continue;
    const MapDef& d = map_def(n, m);
    if (m == -1 && !n.input_shaped) continue;
    const long dw = m < 0 ? n.input.width : d.width;
    if (dw * d.lanes() > d.stride) fail(l.no, d.name + ": a row does not fit its stride");
  }
  c.out_w = static_cast<int>(w);
  c.out_h = static_cast<int>(h);
  *size_w = c.out_w;
  *size_h = c.out_h;
  o.width = c.out_w;
  o.height = c.out_h;
  o.is_written = true;
  o.writer = number;
  // The bytes the map really occupies, at most its region. set_up commits this much and passes
  // over maps whose count is 0.
  o.written = h * o.groups() * o.stride;
  // The conv and dw sets must be built for the call's kernel and channels.
  if (c.sets[0] >= 0 && (c.op->layer_op == LayerOp::kConv || c.op->layer_op == LayerOp::kDepthwise ||
                         std::string(op.op) == "conv2d_lut" || std::string(op.op) == "conv2d_add" ||
                         std::string(op.op) == "conv2d_lut_add")) {
    // The builder's first three arguments are compared as kernel, input channels and output
    // channels. An op with a single channel field c has it compared with both counts. resolve_set
    // has already made sure that a set-up line exists.
    const SetupDef& u = n.setups[static_cast<std::size_t>(n.sets[static_cast<std::size_t>(c.sets[0])].setup)];
    const long k = first_named(c, {"k", "kernel"}, 0);
    const long ci = first_named(c, {"cin", "in_channels", "c"}, 0);
    const long co = first_named(c, {"cout", "out_channels", "c"}, 0);
    if (u.args[0] != k || u.args[1] != ci || u.args[2] != co)
      fail(l.no, "set " + std::to_string(n.sets[static_cast<std::size_t>(c.sets[0])].number) +
                     " was built for k=" + std::to_string(u.args[0]) + " " +
                     std::to_string(u.args[1]) + "->" + std::to_string(u.args[2]));
  }
  n.calls.push_back(std::move(c));
}

void read_tables_into(NetworkData& n) {
  long need = 0;
  for (const TableDef& t : n.tables) need += t.bytes;
  if (need > (256L << 20)) fail(0, "the tables ask for more than 256 MiB");
  if (n.standin) return;
  for (const TableDef& t : n.tables)
    if (!t.values.empty() || !t.trailer.empty())
      fail(t.line, "values= and trailer= belong to stand-in tables only");
  if (static_cast<long>(n.table_bytes.size()) != need)
    fail(0, "the tables hold " + std::to_string(n.table_bytes.size()) +
                " bytes, the table lines ask for " + std::to_string(need));
}

// Works in passes, so a build, call or output line may stand before the definitions it uses. The
// passes keep pointers to elements of `lines`, which must therefore not grow after parsing. The
// order of the later steps matters: sets need tables, calls need filled sets, outputs need the
// sizes from the calls.
void parse_description(NetworkData& n, const std::string& text) {
  std::vector<Line> lines = parse_lines(text);
  std::vector<Line*> setup_lines, call_lines;
  std::vector<std::pair<Line*, std::string>> output_maps;
  bool input_seen = false;
  // Defaults for a description without an input shape: 3 channels at the stride `in`, with width
  // and height 0 until a call reads the input.
  n.input.name = "input";
  n.input.channels = 3;
  n.input.stride_code = kStrideIn;
  n.input.stride = Network::kInStride;
  for (Line& l : lines) {
    const std::string& kw = l.keyword;
    if (kw == "network") {
      if (l.words.size() != 1 || !l.fields.empty()) fail(l.no, "network takes one name");
      n.name = l.words[0];
    } else if (kw.rfind("tables=", 0) == 0) {
      if (kw != "tables=standin" || !l.words.empty() || !l.fields.empty())
        fail(l.no, "only tables=standin is known");
      n.standin = true;
    } else if (kw == "map") {
      parse_map(n, l);
    } else if (kw == "input") {
      parse_input(n, l, &input_seen);
    } else if (kw == "set") {
      parse_set(n, l);
    } else if (kw == "table") {
      parse_table(n, l);
    } else if (kw == "build" || kw == "point") {
      setup_lines.push_back(&l);
    } else if (kw == "call") {
      call_lines.push_back(&l);
    } else if (kw == "output") {
      parse_output(n, l, &output_maps);
    } else {
      fail(l.no, "unknown keyword " + kw);
    }
  }
  if (call_lines.empty()) fail(0, "the description has no call");
  if (n.outputs.empty()) fail(0, "the description has no output line");
  read_tables_into(n);
  check_setup(n, setup_lines);
  int w = n.input.width, h = n.input.height;
  bool known = false;
  for (std::size_t i = 0; i < call_lines.size(); ++i)
    parse_call(n, *call_lines[i], static_cast<int>(i) + 1, &w, &h, &known);
  // Maps in the order the graph writes them.
  std::vector<int> order;
  // Each call writes exactly one map and no map twice, so this list and the list of written maps
  // have equal length and can be compared position by position. Maps that no call writes are
  // passed over.
  for (const CallDef& c : n.calls) order.push_back(c.out);
  std::vector<int> plan;
  for (std::size_t i = 0; i < n.maps.size(); ++i)
    if (n.maps[i].is_written) plan.push_back(static_cast<int>(i));
  for (std::size_t i = 0; i < order.size(); ++i)
    if (plan[i] != order[i])
      fail(n.maps[static_cast<std::size_t>(order[i])].line,
           "maps must be listed in the order the graph writes them: " +
               n.maps[static_cast<std::size_t>(order[i])].name + " is written before " +
               n.maps[static_cast<std::size_t>(plan[i])].name);
  // Every table is read.
  std::vector<bool> read(n.tables.size(), false);
  // A table that nobody reads is refused here, after check_setup has filled in the table indices.
  for (const SetupDef& s : n.setups)
    if (s.table >= 0) read[static_cast<std::size_t>(s.table)] = true;
  for (std::size_t i = 0; i < n.tables.size(); ++i)
    if (!read[i])
      fail(n.tables[i].line, "table " + std::to_string(n.tables[i].number) +
                                 " is read by no build or point line");
  // Outputs.
  for (std::size_t i = 0; i < output_maps.size(); ++i) {
    Line& l = *output_maps[i].first;
    OutputInfo& o = n.outputs[i];
    const auto it = n.map_of.find(output_maps[i].second);
    if (it == n.map_of.end() || !n.maps[static_cast<std::size_t>(it->second)].is_written)
      fail(l.no, "output reads " + output_maps[i].second + ", which no call writes");
    o.map = it->second;
    const MapDef& m = n.maps[static_cast<std::size_t>(o.map)];
    if (o.legacy) {
      if (m.height != 1 || !m.row) fail(l.no, "the output map must be a one-row map");
      // Width first and channels second fits the channel-last order that parse_output chose for
      // legacy outputs.
      o.shape = {m.width, m.channels};
      o.name = m.float_name;
    } else {
      long count = 1;
      // The shape is a view of the same values, so the product has to match and not the single
      // dimensions.
      for (long d : o.shape) count *= d;
      if (count != static_cast<long>(m.channels) * m.width * m.height)
        fail(l.no, "shape= holds " + std::to_string(count) + " values, " + m.name + " " +
                       std::to_string(static_cast<long>(m.channels) * m.width * m.height));
    }
  }
  n.input_info.name = n.input.float_name;
  // Batch, channels, height, width. It is set last because an input without a shape gets its size
  // while the calls are parsed.
  n.input_info.shape = {1, n.input.channels, n.input.height, n.input.width};
}

// Reads in binary mode so that table bytes come through unchanged. *why is written on failure
// only; *ok is set in both cases.
std::string read_file(const std::string& path, bool* ok, std::string* why) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    *ok = false;
    *why = std::strerror(errno);
    return {};
  }
  std::stringstream buffer;
  buffer << f.rdbuf();
  *ok = !f.bad();
  if (!*ok) *why = "cannot read";
  return buffer.str();
}

// Compares the JSON file with the parsed network and takes names and output shapes from it. Line
// -1 makes message_of print the text alone, since the path is already part of it.
void check_json(NetworkData& n, const std::string& text, const std::string& path) {
  // With exceptions turned off, a syntax error comes back as a discarded value, which the next
  // line tests. An exception would not be caught by the handlers for Failure.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) fail(-1, path + ": not a JSON object");
  auto shape_of = [&](const nlohmann::json& t, const char* what) {
    if (!t.is_object() || !t.contains("shape") || !t["shape"].is_array())
      fail(-1, path + ": " + what + " needs a shape");
    std::vector<long> shape;
    for (const auto& d : t["shape"]) {
      if (!d.is_number_integer() || d.get<long>() < 1)
        fail(-1, path + ": " + what + ": the shape's dimensions are positive integers");
      shape.push_back(d.get<long>());
    }
    return shape;
  };
  if (j.contains("input")) {
    const std::vector<long> shape = shape_of(j["input"], "input");
    // The input's shape must agree dimension by dimension, unlike the outputs below, where the
    // number of values decides.
    if (shape != n.input_info.shape) fail(-1, path + ": the input's shape differs from network.net's");
    if (j["input"].contains("name") && j["input"]["name"].is_string())
      n.input_info.name = j["input"]["name"].get<std::string>();
  }
  if (j.contains("outputs")) {
    if (!j["outputs"].is_array() || j["outputs"].size() != n.outputs.size())
      fail(-1, path + ": " + std::to_string(n.outputs.size()) + " outputs in network.net");
    for (std::size_t i = 0; i < n.outputs.size(); ++i) {
      const std::vector<long> shape = shape_of(j["outputs"][i], "an output");
      long a = 1, b = 1;
      for (long d : shape) a *= d;
      for (long d : n.outputs[i].shape) b *= d;
      if (a != b) fail(-1, path + ": output " + std::to_string(i) + "'s shape differs from network.net's");
      // The JSON shape replaces the one derived from the description. A shape of 1x10 may thus
      // stand in for 10x1, because the products agree.
      n.outputs[i].shape = shape;
      if (j["outputs"][i].contains("name") && j["outputs"][i]["name"].is_string())
        n.outputs[i].name = j["outputs"][i]["name"].get<std::string>();
    }
  }
}

// Negative lines give the message alone, 0 puts the source before it, and a positive line gives
// source:line: message.
std::string message_of(const Failure& f, const std::string& source) {
  if (f.line < 0) return f.message;
  if (f.line == 0) return source + ": " + f.message;
  return source + ":" + std::to_string(f.line) + ": " + f.message;
}

// The stand-in bytes of a table without values=.
void fill_standin(const TableDef& t, int8_t* bytes) {
  // Seeded from the table number, so a table gets the same bytes on each run and differently
  // numbered tables start from different states. The unsigned arithmetic wraps by definition.
  uint32_t state = static_cast<uint32_t>(t.number) * 2654435761u + 12345u;
  for (long i = 0; i < t.bytes; ++i) {
    state = state * 1664525u + 1013904223u;
    // The top byte is reduced to 0 to 14 and shifted to -7 to 7. A top byte of 200 gives 200 % 15
    // = 5, so -2 is stored.
    bytes[i] = static_cast<int8_t>(static_cast<int>((state >> 24) % 15u) - 7);
  }
  if (!t.trailer.empty())
    for (int i = 0; i < 8; ++i) bytes[t.bytes - 8 + i] = static_cast<int8_t>(t.trailer[static_cast<std::size_t>(i)]);
}

// The result borrows the name strings of the MapDef and the address of the data pointer, so it is
// valid only as long as the network's maps and pointer list stay where they are.
LayerMap layer_map(const NetworkData& n, int map, int width, int height, int8_t* const* data) {
  const MapDef& m = map_def(n, map);
  return {m.name.c_str(),
          data,
          m.channels,
          width,
          height,
          m.stride_code,
          m.exponent,
          m.float_name.empty() ? nullptr : m.float_name.c_str()};
}

// Multiply-accumulate count for the layer table; ops not listed count as 0. A conv with k=3 from
// 16 to 32 channels at 52x52 gives 52 * 52 * 32 * 9 * 16 = 12460032. 64-bit operands keep the
// products from overflowing int.
int64_t macs_of(const CallDef& c) {
  const std::string op = c.op->op;
  const int64_t wo = c.out_w, ho = c.out_h, wi = c.in_w, hi = c.in_h;
  // Falls back to 0 and not to the usual -1, so a missing field gives a zero product and never a
  // negative count.
  auto k = [&](const char* f) { return static_cast<int64_t>(named(c, f, 0)); };
  auto sq = [&](const char* f) { return k(f) * k(f); };
  if (op == "conv") return wo * ho * k("cout") * sq("k") * k("cin");
  if (op == "dw") return wo * ho * k("c") * sq("k");
  if (op == "conv2d" || op == "conv2d_add" || op == "conv2d_lut" || op == "conv2d_lut_add" ||
      op == "conv2d_add_clip")
    return wo * ho * k("out_channels") * sq("kernel") * k("in_channels");
  if (op == "depthwiseconv2d") return wo * ho * k("out_channels") * sq("kernel");
  if (op == "conv2d_lut_maxpool2d") {
    // The convolution runs before the pooling, so its size is worked out again from the input; the
    // call's output size would be too small by the pooling step.
    const int64_t w1 = wi + 2 * k("pad") - k("kernel") + 1, h1 = hi + 2 * k("pad") - k("kernel") + 1;
    return w1 * h1 * k("out_channels") * sq("kernel") * k("in_channels");
  }
  // The chains: every stage at the map's size.
  if (op == "conv2dx2" || op == "conv2dx2_add" || op == "conv2dx2_add_clip")
    return wo * ho * (k("mid_channels") * k("in_channels") * sq("kernel1") +
                      k("out_channels") * k("mid_channels") * sq("kernel2"));
  if (op == "conv2dx3" || op == "conv2dx3_add" || op == "conv2dx3_add_clip")
    return wo * ho * (k("mid1_channels") * k("in_channels") * sq("kernel1") +
                      k("mid2_channels") * k("mid1_channels") * sq("kernel2") +
                      k("out_channels") * k("mid2_channels") * sq("kernel3"));
  if (op == "conv2d_conv2dx3")
    return wo * ho * k("mid_channels") *
           (k("in_channels") * sq("kernel1") +
            k("mid_channels") * (sq("kernel2") + sq("kernel3") + sq("kernel4")));
  if (op == "depthwiseconv2d_conv2d" || op == "depthwiseconv2d_conv2d_add_clip")
    return wo * ho * (k("mid_channels") * sq("kernel1") +
                      k("out_channels") * k("mid_channels") * sq("kernel2"));
  if (op == "conv2d_depthwiseconv2d_conv2d" || op == "conv2d_depthwiseconv2d_conv2d_add_clip")
    return wo * ho * (k("mid1_channels") * k("in_channels") * sq("kernel1") +
                      k("mid2_channels") * sq("kernel2") +
                      k("out_channels") * k("mid2_channels") * sq("kernel3"));
  // A transposed convolution: every input pixel times the kernel.
  if (op == "convtranspose2d") return wi * hi * k("in_channels") * k("out_channels") * sq("kernel");
  if (op == "convtranspose2d_conv2d")
    return wi * hi * k("in_channels") * k("mid_channels") * sq("kernel1") +
           wo * ho * k("mid_channels") * k("out_channels") * sq("kernel2");
  if (op == "linear") return wo * ho * k("in_channels") * k("out_channels");
  if (op == "matmul_qk") return wi * wi * hi * k("depth");
  if (op == "matmul_av") return wi * wi * hi * k("depth");
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------

Network::Network() : d_(std::make_unique<NetworkData>()) {}
// Defined here because unique_ptr needs the complete NetworkData to delete it.
Network::~Network() = default;

// Starts from a fresh NetworkData, so a network loaded before is gone even when this load fails.
// After a failure the object is empty again, and set_up then reports that no network is loaded.
bool Network::load_text(const std::string& text, const std::vector<uint8_t>& tables,
                        const std::string& source, std::string* error) {
  d_ = std::make_unique<NetworkData>();
  d_->source = source;
  d_->table_bytes = tables;
  try {
    parse_description(*d_, text);
  } catch (const Failure& f) {
    *error = message_of(f, source);
    d_ = std::make_unique<NetworkData>();
    return false;
  }
  return true;
}

namespace {

// A quick look ahead, so that load_files knows whether a tables file is needed before the real
// parse. It strips comments the same way and tests the first word alone; parse_description does
// the strict check.
bool standin_text(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string word;
    if (words >> word && word == "tables=standin") return true;
  }
  return false;
}

}  // namespace

// If one of the files cannot be read, the network loaded before is still in place, because
// load_text is what replaces it.
bool Network::load_files(const std::string& net_path, const std::string& tables_path,
                         std::string* error) {
  bool ok = false;
  std::string why;
  const std::string text = read_file(net_path, &ok, &why);
  if (!ok) {
    *error = net_path + ": " + why;
    return false;
  }
  std::vector<uint8_t> tables;
  if (!standin_text(text)) {
    std::string path = tables_path;
    if (path.empty()) {
      path = net_path;
      const auto dot = path.rfind('.');
      const auto slash = path.rfind('/');
      // The extension is cut only if the dot belongs to the file name. For a.b/net the dot lies
      // before the slash, so the path becomes a.b/net.tables and not a.tables.
      if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.resize(dot);
      path += ".tables";
    }
    const std::string bytes = read_file(path, &ok, &why);
    if (!ok) {
      *error = path + ": " + why;
      return false;
    }
    tables.assign(bytes.begin(), bytes.end());
  }
  return load_text(text, tables, net_path, error);
}

bool Network::load_folder(const std::string& dir, std::string* error) {
  const std::string net = dir + "/network.net";
  std::ifstream probe(net);
  if (!probe) {
    *error = dir + ": not a compiled network (no network.net)";
    return false;
  }
  probe.close();
  if (!load_files(net, dir + "/network.tables", error)) return false;
  const std::string json_path = dir + "/network.json";
  bool ok = false;
  std::string why;
  const std::string json = read_file(json_path, &ok, &why);
  if (!ok) {
    *error = json_path + ": " + why;
    d_ = std::make_unique<NetworkData>();
    return false;
  }
  try {
    check_json(*d_, json, json_path);
  } catch (const Failure& f) {
    *error = message_of(f, json_path);
    d_ = std::make_unique<NetworkData>();
    return false;
  }
  return true;
}

// Gives the loaded network its addresses, starting at base. Buffers and the layer table are filled
// anew, so it can be repeated with another base. The order inside matters: addresses first, then
// tables, then the builders that read them, then the pointers handed to the calls.
bool Network::set_up(int8_t* base, std::string* error) {
  NetworkData& n = *d_;
  if (n.calls.empty()) {
    *error = "no network is loaded";
    return false;
  }
  // The plan: maps from base in plan order, the reserved slot, the sets'
  // slots in ascending node number, then the input map of its own.
  long bytes = 0;
  // Counts the regions of all listed maps, also of those that no call writes, because the
  // placement loop below reserves them too.
  for (const MapDef& m : n.maps) bytes += m.region;
  long slots = 0;
  for (const SetDef& s : n.sets) slots += s.entries;
  const long input_bytes = static_cast<long>(n.input.groups()) * n.input.stride * n.input.height;
  // Two slots more than the sets have entries: the reserved one in front and the one after the
  // last. Ten entries thus take 12 * 768 = 9216 bytes.
  const long total = bytes + (slots + 2) * kSlotBytes + input_bytes + 16;
  const int8_t* ram_end = ai_ram_pt + kRamBytes;
  // Checked before anything is written, so a plan that does not fit leaves RAM and the current
  // layout untouched.
  if (base < ai_ram_pt || total > ram_end - base) {
    *error = n.source + ": the plan takes " + std::to_string(total) +
             " bytes, more than the accelerator RAM holds after its fixed areas";
    return false;
  }
  int8_t* next = base;
  for (MapDef& m : n.maps) {
    m.data = next;
    next += m.region;
  }
  int8_t* para_output = next;
  int8_t* slot = para_output;
  for (SetDef& s : n.sets) {
    s.slots.assign(static_cast<std::size_t>(s.entries), nullptr);
    for (long e = 0; e < s.entries; ++e) {
      // Advances before storing, so the first entry lands one slot after para_output and the
      // reserved slot stays free.
      slot += kSlotBytes;
      s.slots[static_cast<std::size_t>(e)] = slot;
    }
  }
  int8_t* para_cat = slot + kSlotBytes;
  for (const MapDef& m : n.maps)
    if (m.written > 0) commit_ram(m.data, m.data + m.written);
  commit_ram(para_output, para_cat + kSlotBytes);
  // Clears the reserved slot, the sets' slots and the slot after them in one go, before the
  // builders write.
  std::memset(para_output, 0, static_cast<std::size_t>(para_cat + kSlotBytes - para_output));
  // The input map has a region of its own after the last slot, also with
  // the program's row stride (`in`): the program's input tensor at ai_x
  // runs across the staging areas and zorv_tmp, which drivers and twins
  // write.  Only the bytes of its rows are touched.
  n.input_pointer = para_cat + kSlotBytes;
  // Pixels times lanes, without the gap up to the stride. The loop below clears this much of each
  // of the groups * height rows and leaves the gaps alone.
  const long row_bytes = static_cast<long>(n.input.width) * n.input.lanes();
  if (n.input.stride_code != kStrideIn) commit_ram(n.input_pointer, n.input_pointer + input_bytes);
  for (long r = 0; r < static_cast<long>(n.input.groups()) * n.input.height; ++r)
    std::memset(n.input_pointer + r * n.input.stride, 0, static_cast<std::size_t>(row_bytes));
  n.input.data = n.input_pointer;

  // The tables, each on a 16-byte boundary.
  long storage = 0;
  for (TableDef& t : n.tables) {
    t.offset = storage;
    // Rounds each table up to 16 bytes, so tables of 20 and 8 bytes start at offsets 0 and 32.
    storage += (t.bytes + 15) / 16 * 16;
  }
  // The extra 16 bytes leave room for moving the start up to the next boundary without running
  // past the end.
  n.table_buffer.assign(static_cast<std::size_t>(storage + 16), 0);
  n.table_storage = reinterpret_cast<int8_t*>(
      (reinterpret_cast<uintptr_t>(n.table_buffer.data()) + 15) / 16 * 16);
  long at = 0;
  for (const TableDef& t : n.tables) {
    int8_t* to = n.table_storage + t.offset;
    if (!n.standin) {
      // `at` counts through the packed file bytes, while t.offset is the padded position. For
      // tables of 20 and 8 bytes the second is read from 20 and stored at 32. The total was
      // compared with the file size while loading.
      std::memcpy(to, n.table_bytes.data() + at, static_cast<std::size_t>(t.bytes));
      at += t.bytes;
    } else if (!t.values.empty()) {
      for (long i = 0; i < t.bytes; ++i) to[i] = static_cast<int8_t>(t.values[static_cast<std::size_t>(i)]);
    } else {
      fill_standin(t, to);
    }
  }

  // Builders in ascending set number; points at the tables.
  for (const SetupDef& s : n.setups) {
    SetDef& set = n.sets[static_cast<std::size_t>(s.set)];
    const int8_t* table = s.table >= 0 ? n.table_storage + n.tables[static_cast<std::size_t>(s.table)].offset : nullptr;
    if (s.builder == nullptr) {
      // The set's first slot pointer now refers to the table storage itself, so nothing is copied
      // and the RAM slot reserved for that entry is not referred to. The const_cast is needed
      // because slots hold mutable pointers.
      set.slots[0] = const_cast<int8_t*>(table);
      continue;
    }
    // Must come before the per-group step, which replaces 4 bytes of a slot that the builder has
    // filled.
    run_builder(*s.builder, reinterpret_cast<const uint8_t*>(table), set.slots.data(), s.args,
                s.slope);
    if (s.group_requant) {
      const int groups = (s.args[2] + 7) / 8;
      // Slots belonging to one group of eight output channels. With 32 outputs and 8 entries this
      // is 2, so the loop below writes to slots 1, 3, 5 and 7, the last of each group.
      const long per_group = set.entries / groups;
      const int k = s.args[0];
      const bool conv = std::string(s.builder->klass) == "conv";
      // The place of the 4 bytes in the slot depends on the kernel: 9 gives offset 64 * 9 + 8 =
      // 584, 4 gives 264 and 1 gives 72. A convolution with kernel 1 uses the same offset as
      // kernel 3, a depthwise build does not.
      const int taps = k == 1 ? (conv ? 9 : 1) : k == 2 ? 4 : k == 3 ? 9 : k == 5 ? 4 : 1;
      const int requant_at = 64 * taps + 8;
      for (int g = 0; g < groups; ++g)
        std::memcpy(set.slots[static_cast<std::size_t>((g + 1) * per_group - 1)] + requant_at,
                    table + s.group_bytes_at + 4 * g, 4);
    }
  }

  // The calls' arguments and the layer table.
  n.map_pointers.assign(n.maps.size(), nullptr);
  // Filled before the layer table is built, which keeps the addresses of these elements. The
  // vector must not be resized afterwards.
  for (std::size_t i = 0; i < n.maps.size(); ++i) n.map_pointers[i] = n.maps[i].data;
  n.layers.clear();
  n.layers.reserve(n.calls.size());
  n.stages.clear();
  for (std::size_t i = 0; i < n.calls.size(); ++i) {
    CallDef& c = n.calls[i];
    Bound& b = c.bound;
    b.dst = n.maps[static_cast<std::size_t>(c.out)].data;
    if (c.in != -2) b.src = map_def(n, c.in).data;
    if (c.in2 != -2) b.src2 = map_def(n, c.in2).data;
    // Calls share one width and one height by pointer. A driver reads them here and may change
    // them, and run looks at the same two fields afterwards.
    b.width = &n.sizex;
    b.height = &n.sizey;
    for (int k = 0; k < 4; ++k)
      if (c.sets[k] >= 0) b.sets[k] = n.sets[static_cast<std::size_t>(c.sets[k])].slots.data();
    if (c.lut >= 0) b.lut = n.sets[static_cast<std::size_t>(c.lut)].slots.data();
    if (c.addset >= 0) b.add = n.sets[static_cast<std::size_t>(c.addset)].slots.data();
    for (int k = 0; k < c.int_count; ++k) b.i[k] = c.ints[k];
    b.f[0] = c.floats[0];
    b.f[1] = c.floats[1];

    LayerCall call{};
    // Counted from 1, the same number that run passes to after_call.
    call.index = static_cast<int>(i) + 1;
    call.op = c.op->layer_op;
    call.driver = c.op->driver;
    call.out = layer_map(n, c.out, c.out_w, c.out_h, &n.map_pointers[static_cast<std::size_t>(c.out)]);
    call.inputs = c.in2 != -2 ? 2 : 1;
    auto pointer_of = [&](int m) -> int8_t* const* {
      return m < 0 ? &n.input_pointer : &n.map_pointers[static_cast<std::size_t>(m)];
    };
    call.in[0] = layer_map(n, c.in, c.in_w, c.in_h, pointer_of(c.in));
    if (c.in2 != -2) {
      const MapDef& second = map_def(n, c.in2);
      call.in[1] = layer_map(n, c.in2, c.in2 < 0 ? n.input.width : second.width,
                             c.in2 < 0 ? n.input.height : second.height, pointer_of(c.in2));
    }
    call.in_width = c.in_w;
    call.in_height = c.in_h;
    // The layer table describes one set: the first main set or, failing that, the lut. With
    // neither, the set, table and multiplier fields keep the zeros of the initialiser.
    int main_set = c.sets[0] >= 0 ? c.sets[0] : c.lut;
    if (main_set >= 0) {
      SetDef& s = n.sets[static_cast<std::size_t>(main_set)];
      call.set = s.slots.data();
      call.set_entries = static_cast<int>(s.entries);
      const SetupDef& u = n.setups[static_cast<std::size_t>(s.setup)];
      if (u.table >= 0) {
        const TableDef& t = n.tables[static_cast<std::size_t>(u.table)];
        call.table = n.table_storage + t.offset;
        call.table_bytes = static_cast<int>(t.bytes);
      }
      if (u.builder != nullptr) {
        const std::string klass = u.builder->klass;
        if (klass == "conv" || klass == "dw" || klass == "convtranspose2d") {
          call.out_mult = u.args[3];
          call.add_mult = u.args[4];
          call.block_hi = u.args[5];
          call.block_lo = u.args[6];
        } else if (klass == "add" || klass == "cat") {
          // These builders take the two block values as their first arguments, whereas the
          // convolution classes have them at positions 5 and 6.
          call.block_hi = u.args[0];
          call.block_lo = u.args[1];
        }
      }
    }
    // Takes the first seven integers that are not strides. Fixed zeros are not marked as strides,
    // so they use up a place.
    int a = 0;
    for (int k = 0; k < c.int_count && a < 7; ++k)
      if (!c.is_stride[k]) call.args[a++] = c.ints[k];
    call.clip_lo = c.floats[0];
    call.clip_hi = c.floats[1];
    call.macs = macs_of(c);
    n.layers.push_back(call);
    LayerStages st;
    st.lut = c.lut >= 0 ? n.sets[static_cast<std::size_t>(c.lut)].slots.data() : nullptr;
    // Stops at the first free set position, so `stages` ends up as the number of sets filled from
    // the front.
    for (int k = 0; k < 4 && c.sets[k] >= 0; ++k) {
      SetDef& s = n.sets[static_cast<std::size_t>(c.sets[k])];
      const SetupDef& u = n.setups[static_cast<std::size_t>(s.setup)];
      st.sets[k] = s.slots.data();
      if (u.table >= 0) {
        const TableDef& t = n.tables[static_cast<std::size_t>(u.table)];
        st.tables[k] = n.table_storage + t.offset;
        st.table_bytes[k] = static_cast<int>(t.bytes);
      }
      for (int j = 0; j < 7; ++j) st.build[k][j] = u.args[j];
      st.stages = k + 1;
    }
    n.stages.push_back(st);
  }
  // Set last, after everything is bound; run does nothing before that.
  n.ready = true;
  return true;
}

int Network::input_channels() const { return d_->input.channels; }
int Network::input_width() const { return d_->input.width; }
int Network::input_height() const { return d_->input.height; }
int Network::input_exponent() const { return d_->input.exponent; }
const TensorInfo& Network::input_info() const { return d_->input_info; }
// Null until set_up has placed the input map.
int8_t* Network::input_map() const { return d_->input_pointer; }
long Network::input_stride() const { return d_->input.stride; }

// Expects channels * height * width floats in channel, row, column order and needs set_up to have
// run. Each value is scaled by 2^(7 - p), rounded and clamped to int8. With p = 1 the scale is 64,
// so 0.5 becomes 32 and 2.0 is clamped from 128 to 127.
void Network::write_input(const float* values) const {
  const MapDef& m = d_->input;
  // Without an exponent p is 7, which makes the scale 1, so the values are stored as they are
  // apart from rounding and clamping.
  const int p = m.exponent == kNoExponent ? 7 : m.exponent;
  const float scale = std::ldexp(1.0f, 7 - p);
  const long groups = m.groups(), lanes = m.lanes();
  for (int c = 0; c < m.channels; ++c)
    for (int y = 0; y < m.height; ++y) {
      // Start of the channel's bytes in this row. For channel 10 of a 16-channel map that is the
      // second of the row's two groups, byte 2, and pixels then follow 8 bytes apart.
      int8_t* row = d_->input_pointer + m.stride * (groups * y + c / 8) + c % 8;
      const float* from = values + (static_cast<long>(c) * m.height + y) * m.width;
      for (int x = 0; x < m.width; ++x) {
        float q = std::nearbyint(from[x] * scale);
        if (!(q >= -128.0f)) q = -128.0f;  // NaN too
        // Both clamps must come before the cast, because converting a float outside the int8 range
        // is undefined.
        if (q > 127.0f) q = 127.0f;
        row[lanes * x] = static_cast<int8_t>(q);
      }
    }
}

// Runs the calls in order on the bound buffers. The shared size starts from the input's and is
// overwritten wherever a call states its own size.
void Network::run() {
  NetworkData& n = *d_;
  if (!n.ready) return;
  n.sizex = n.input.width;
  n.sizey = n.input.height;
  int number = 0;
  for (const CallDef& c : n.calls) {
    ++number;
    if (c.set_size) {
      n.sizex = c.size_w;
      n.sizey = c.size_h;
    }
    c.op->invoke(c.bound);
    // A size other than the planned one is counted and then put right, so one deviation does not
    // spread to the calls after it. The count is not reset between runs.
    if (n.sizex != c.out_w || n.sizey != c.out_h) {
      ++n.mismatches;
      n.sizex = c.out_w;
      n.sizey = c.out_h;
    }
    // The hook sees the planned size in the shared fields, as any correction has been made by
    // then.
    if (after_call != nullptr) after_call(number);
  }
}

int Network::outputs() const { return static_cast<int>(d_->outputs.size()); }
const OutputInfo& Network::output(int i) const { return d_->outputs[static_cast<std::size_t>(i)]; }

// Number of values and not of bytes in RAM: padding lanes of a partly used group and gaps in the
// rows are left out.
long Network::output_values(int i) const {
  const MapDef& m = d_->maps[static_cast<std::size_t>(output(i).map)];
  return static_cast<long>(m.channels) * m.width * m.height;
}

// Gathers the values from the grouped layout, with channels innermost for hwc and outermost
// otherwise. `values` must hold output_values(i) bytes. The declared shape plays no part in the
// order.
void Network::read_output_bytes(int i, int8_t* values) const {
  const OutputInfo& o = output(i);
  const MapDef& m = d_->maps[static_cast<std::size_t>(o.map)];
  const long groups = m.groups(), lanes = m.lanes();
  long at = 0;
  auto value = [&](int c, int y, int x) {
    return m.data[m.stride * (groups * y + c / 8) + lanes * x + c % 8];
  };
  if (o.hwc) {
    for (int y = 0; y < m.height; ++y)
      for (int x = 0; x < m.width; ++x)
        for (int c = 0; c < m.channels; ++c) values[at++] = value(c, y, x);
  } else {
    for (int c = 0; c < m.channels; ++c)
      for (int y = 0; y < m.height; ++y)
        for (int x = 0; x < m.width; ++x) values[at++] = value(c, y, x);
  }
}

void Network::read_output(int i, float* values) const {
  const OutputInfo& o = output(i);
  const long count = output_values(i);
  // The int8 values first, into the float array's own bytes (from its end,
  // so that nothing is overwritten before it is read), then widened.
  int8_t* bytes = reinterpret_cast<int8_t*>(values) + 3 * count;
  read_output_bytes(i, bytes);
  // Undoes the scaling that write_input uses: a step of 2^(p - 7). With p = 3 the unit is 1/16, so
  // the byte 40 reads as 2.5. Without an exponent the unit is 1.
  const float unit = std::ldexp(1.0f, (o.exponent == kNoExponent ? 7 : o.exponent) - 7);
  for (long k = 0; k < count; ++k) values[k] = static_cast<float>(bytes[k]) * unit;
}

// The span looks into the network's own vector. It is empty before set_up and becomes invalid with
// the next set_up or load.
std::span<const LayerCall> Network::layers() const { return d_->layers; }
std::span<const LayerStages> Network::stages() const { return d_->stages; }
// Adds up over all runs since the network was loaded; 0 means that the drivers left the planned
// sizes each time.
int Network::size_mismatches() const { return d_->mismatches; }

}  // namespace kvra::runtime
