/*
 * Writes the maps of one pass as .npy files plus a JSON manifest, staged in a temporary folder and
 * then moved to the final names. One shared state carries the folder, its registration and the
 * list of created files from begin_dump through dump_input to finish_dump. Failures inside the
 * dump go through one helper that prints a line and removes the temporary folder, so callers just
 * pass the false result on. The manifest is written after the maps, and the move comes last.
 */
#include "app/diagnostics/dump.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/diagnostics/npy.h"
#include "app/picture/temporaries.h"

namespace kvra {
namespace {

namespace fs = std::filesystem;

struct DumpState {
  fs::path final_dir;
  fs::path temp_dir;
  bool into_existing = false;  // DIR existed: files move into it one by one
  std::vector<std::string> files;
  int slot = -1;  // the temporary folder's entry among the temporaries
};

DumpState state;

// Returning false lets callers write `return fail(...)`. The message needs final_dir, which
// abandon_dump leaves alone.
bool fail(const std::string& what) {
  std::fprintf(stderr, "models: cannot dump into '%s': %s\n", state.final_dir.c_str(),
               what.c_str());
  abandon_dump();
  return false;
}

// Opens a file of the temporary folder; the name is remembered for the move.
std::FILE* create(const std::string& name) {
  std::FILE* file = std::fopen((state.temp_dir / name).c_str(), "wb");
  // Recorded only once the file is open, because move_into_place renames every name in this list.
  if (file != nullptr) state.files.push_back(name);
  return file;
}

bool close(std::FILE* file, const std::string& name) {
  // The error flag has to be read before fclose ends the stream. fclose can fail too, since it
  // flushes what is still buffered, so both results count.
  const bool written = std::ferror(file) == 0;
  if (std::fclose(file) != 0 || !written)
    return fail("writing " + name + ": " + std::strerror(errno));
  return true;
}

// A map as a C x H x W array of its real channels.
bool write_map(const std::string& name, const MapView& map) {
  std::FILE* file = create(name);
  if (file == nullptr) return fail("creating " + name + ": " + std::strerror(errno));
  const long shape[] = {map.channels, map.height, map.width};
  bool ok = write_npy_header(file, shape);
  // One channel's row at a time, gathered from the pixels' lanes.
  static int8_t piece[4096];
  constexpr int kPiece = sizeof piece;
  for (int k = 0; k < map.channels && ok; ++k)
    for (int y = 0; y < map.height && ok; ++y)
      for (int x0 = 0; x0 < map.width && ok; x0 += kPiece) {
        // A row wider than the buffer goes out in pieces: a width of 5000 gives one of 4096 bytes
        // and one of 904.
        const int n = map.width - x0 < kPiece ? map.width - x0 : kPiece;
        for (int x = 0; x < n; ++x) piece[x] = map.at(k, y, x0 + x);
        ok = std::fwrite(piece, 1, static_cast<std::size_t>(n), file) ==
             static_cast<std::size_t>(n);
      }
  if (!ok) {
    std::fclose(file);
    return fail("writing " + name + ": " + std::strerror(errno));
  }
  return close(file, name);
}

nlohmann::json exponent_json(int exponent) {
  return exponent == kNoExponent ? nlohmann::json(nullptr) : nlohmann::json(exponent);
}

nlohmann::json scale_json(int exponent) {
  // The scale is 2^(exponent - 7), so exponent 0 gives 0.0078125 and exponent 3 gives 0.0625. A
  // map without an exponent gets null here as well.
  return exponent == kNoExponent ? nlohmann::json(nullptr)
                                 : nlohmann::json(std::ldexp(1.0, exponent - 7));
}

nlohmann::json map_json(const LayerMap& map) {
  return {{"map", map.name},
          {"file", std::string(map.name) + ".npy"},
          {"shape", {map.channels, map.height, map.width}},
          {"exponent", exponent_json(map.exponent)},
          {"scale", scale_json(map.exponent)},
          {"float", map.float_name != nullptr ? nlohmann::json(map.float_name)
                                              : nlohmann::json(nullptr)}};
}

nlohmann::json manifest(std::span<const LayerCall> layers, std::span<const long> shape) {
  nlohmann::json entries = nlohmann::json::array();
  for (const LayerCall& call : layers) {
    nlohmann::json entry = {{"index", call.index}, {"driver", call.driver}};
    // Merges the map's keys into the entry itself, so each layer is one flat object rather than
    // one with a nested map.
    entry.update(map_json(call.out));
    nlohmann::json inputs = nlohmann::json::array();
    for (int i = 0; i < call.inputs; ++i) inputs.push_back(call.in[i].name);
    entry["inputs"] = inputs;
    entries.push_back(entry);
  }
  // The output tensor takes its name, exponent and scale from the last layer's map, while its
  // shape comes from the caller. The table must therefore hold at least one layer.
  const LayerMap& last = layers.back().out;
  nlohmann::json output = {{"file", "output.npy"},
                           {"map", last.name},
                           {"shape", std::vector<long>(shape.begin(), shape.end())},
                           {"exponent", exponent_json(last.exponent)},
                           {"scale", scale_json(last.exponent)}};
  return {{"input", map_json(layers.front().in[0])}, {"output", output}, {"layers", entries}};
}

bool write_manifest(std::span<const LayerCall> layers, std::span<const long> shape) {
  const std::string text = manifest(layers, shape).dump(1) + "\n";
  std::FILE* file = create("manifest.json");
  if (file == nullptr) return fail(std::string("creating manifest.json: ") + std::strerror(errno));
  // The count needs no test here: a short write sets the stream's error flag, which close()
  // checks.
  std::fwrite(text.data(), 1, text.size(), file);
  return close(file, "manifest.json");
}

bool move_into_place() {
  std::error_code ec;
  // A termination signal waits for the moves: until the last one the
  // temporary folder is what it removes, after it nothing.
  const TerminationDeferred deferred;
  if (!state.into_existing) {
    // One rename of the whole folder makes all files appear under the final name together.
    fs::rename(state.temp_dir, state.final_dir, ec);
    if (ec) return fail(ec.message());
  } else {
    // A folder in the way of one name would stop the moves halfway, with
    // some files of this pass and others of an earlier one: look first.
    for (const std::string& name : state.files)
      if (fs::is_directory(state.final_dir / name, ec))
        return fail("moving " + name + ": " + std::strerror(EISDIR));
    for (const std::string& name : state.files) {
      // Replaces a file of the same name from an earlier dump; files in DIR with other names stay
      // as they are.
      fs::rename(state.temp_dir / name, state.final_dir / name, ec);
      if (ec) return fail("moving " + name + ": " + ec.message());
    }
    // Removes only an empty folder, which it is once the listed files have moved out. An error
    // here does not fail the dump.
    fs::remove(state.temp_dir, ec);
  }
  forget_temporary(state.slot);
  state.slot = -1;
  // With the path empty, a later abandon_dump returns at once instead of acting on a finished
  // dump.
  state.temp_dir.clear();
  return true;
}

}  // namespace

bool begin_dump(const char* dir) {
  // Starts from a fresh state, so names listed by an earlier dump are not moved again.
  state = DumpState{};
  state.final_dir = dir;
  // "out/" names the folder "out".
  while (state.final_dir.has_relative_path() && !state.final_dir.has_filename())
    state.final_dir = state.final_dir.parent_path();
  std::error_code ec;
  const fs::file_status status = fs::status(state.final_dir, ec);
  const std::string tag = std::to_string(static_cast<long>(getpid()));
  if (fs::exists(status)) {
    // temp_dir is still empty at this point, so fail() prints its line and removes nothing.
    if (!fs::is_directory(status)) return fail("it is not a folder");
    state.into_existing = true;
    // With process id 42 and DIR "out", an existing folder gets out/.models-dump-42 and a missing
    // one gets out.models-dump-42 beside it.
    state.temp_dir = state.final_dir / (".models-dump-" + tag);
  } else {
    // A missing folder is the ordinary case here; another error, such as denied access, ends the
    // dump.
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
    const fs::path parent = state.final_dir.parent_path();
    if (!parent.empty()) {
      // Creates the parents only. DIR itself must stay absent, because the final rename puts the
      // temporary folder in its place.
      fs::create_directories(parent, ec);
      if (ec) return fail(ec.message());
    }
    state.temp_dir = state.final_dir;
    state.temp_dir += ".models-dump-" + tag;
  }
  // A folder of this name can only be what a killed process of the same id
  // left: its files must not come along.
  if (fs::is_directory(state.temp_dir, ec)) fs::remove_all(state.temp_dir, ec);
  {
    // Holds termination back until the new folder is registered; a signal between the two steps
    // would otherwise leave it behind.
    const TerminationDeferred deferred;
    fs::create_directory(state.temp_dir, ec);
    if (!ec) state.slot = register_temporary_folder(state.temp_dir.c_str());
  }
  if (ec) {
    state.temp_dir.clear();  // not ours to remove
    return fail(ec.message());
  }
  return true;
}

bool dump_input(const LayerMap& input, const PassArguments& pass) {
  return write_map("input.npy", view_of(input, pass));
}

bool finish_dump(std::span<const LayerCall> layers, const PassArguments& pass,
                 const int8_t* output, int cells, int values) {
  const long shape[] = {cells, values};
  return finish_dump(layers, pass, output, shape);
}

bool finish_dump(std::span<const LayerCall> layers, const PassArguments& pass,
                 const int8_t* output, std::span<const long> shape) {
  // write_map has already printed the error and removed the folder, so nothing is added here.
  for (const LayerCall& call : layers)
    if (!write_map(std::string(call.out.name) + ".npy", view_of(call.out, pass))) return false;

  std::FILE* file = create("output.npy");
  if (file == nullptr) return fail(std::string("creating output.npy: ") + std::strerror(errno));
  // The values are int8, so the product of the dimensions is the byte count: shape {10, 6} gives
  // 60, and an empty shape gives 1.
  std::size_t bytes = 1;
  for (long d : shape) bytes *= static_cast<std::size_t>(d);
  if (!write_npy_header(file, shape) || std::fwrite(output, 1, bytes, file) != bytes) {
    std::fclose(file);
    return fail(std::string("writing output.npy: ") + std::strerror(errno));
  }
  if (!close(file, "output.npy")) return false;
  // The && keeps the files from moving unless the manifest was written and closed without error.
  return write_manifest(layers, shape) && move_into_place();
}

void abandon_dump() {
  // An empty path means no folder was made, or it was already moved or removed, so repeated calls
  // do nothing.
  if (state.temp_dir.empty()) return;
  std::error_code ec;
  const TerminationDeferred deferred;
  fs::remove_all(state.temp_dir, ec);
  // The folder stays registered until it has been removed, and the deferral above covers both
  // steps.
  forget_temporary(state.slot);
  state.slot = -1;
  state.temp_dir.clear();
}

}  // namespace kvra
