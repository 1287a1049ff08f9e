/*
 * Turns the command line into an Options and a verdict on what the caller does next, and supplies
 * the help and version texts. CLI11 writes straight into the fields of Options through references,
 * so the struct is reset before the parser is built on it. Syntax and single values are checked
 * while parsing; the rules between options are checked afterwards in settle(), which also picks a
 * single run, a batch or a network run. Nothing is printed here: a refusal leaves its one line in
 * the error field.
 */
#include "app/cli/options.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace kvra {
namespace {

// A threshold is a whole argument that reads as a finite number in [0, 1]
// (no blanks, no "nan" or "inf", which a plain conversion would take).
bool parse_threshold(const std::string& text, float* value) {
  // strtod skips leading blanks itself, so " 0.5" would otherwise pass. Empty text would pass too,
  // as 0, because the end pointer would already stand on the terminating NUL.
  if (text.empty() || text[0] == ' ' || text[0] == '\t') return false;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The end test refuses trailing text such as "0.5x". The finite test is needed for "nan", since
  // both range comparisons are false for it. On refusal *value is left as it was.
  if (*end != '\0' || !std::isfinite(v) || v < 0.0 || v > 1.0) return false;
  *value = static_cast<float>(v);
  return true;
}

// Workers: a whole number from 1 up.
constexpr int kMaxJobs = 1024;
// A validator returns an empty string to accept and a message to refuse. The leading digit rules
// out " 4", "+4" and "-1", which strtol would read, and the end test rules out "4x". A number too
// large for long comes back as LONG_MAX, which the upper bound refuses. As 0 is refused too, a
// jobs field of 0 still means that the option was not given.
const CLI::Validator kJobCount(
    [](std::string& text) -> std::string {
      char* end = nullptr;
      const long v = std::strtol(text.c_str(), &end, 10);
      if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])) && *end == '\0' &&
          v >= 1 && v <= kMaxJobs)
        return "";
      return "needs a whole number from 1 to " + std::to_string(kMaxJobs) + ", not '" + text + "'";
    },
    "");

const CLI::Validator kThreshold(
    [](std::string& text) -> std::string {
      // The number is used just for the verdict; CLI11 converts the text into the option's field
      // itself.
      float v;
      if (parse_threshold(text, &v)) return "";
      return "needs a number from 0 to 1, not '" + text + "'";
    },
    "0..1");

// The help text after the option table.
constexpr const char* kDescription =
    "Options may come before or after the path; \"--\" ends them (for a path\n"
    "that starts with '-').\n"
    "\n"
    "Runs the YOLOX-Nano detector on a picture (BMP, PNG or JPEG, told apart\n"
    "by their first bytes; \"-\" reads standard input) on the emulated KVRA\n"
    "accelerator, prints the detected cells and writes the picture with them\n"
    "outlined to out_kvra.bmp.\n"
    "\n"
    "With several pictures, or with --list, --jobs, --json or --output-dir,\n"
    "the network is set up once and worker processes share the pictures; the\n"
    "lines come out in input order, a picture that fails does not stop the\n"
    "others (the exit status is then 1), and pictures are saved only with\n"
    "--output-dir.  --json writes one record per picture: the path, its size,\n"
    "the region the network saw, the pass time, the boxes (at --conf) and the\n"
    "cells, or the error.  --output, --dump, --check and --profile are for a\n"
    "single picture.\n"
    "\n"
    "Of a picture larger than 512 x 512 the reader keeps the left 512 columns\n"
    "and the bottom 512 rows, and the written picture is that 512 x 512 part.\n"
    "The network sees the top-left 416 x 416 pixels of what is kept: for a\n"
    "picture taller than 512 rows that is not the picture's top-left corner.\n"
    "A note on standard error names the columns and rows it sees whenever the\n"
    "picture is larger than 416 x 416.\n"
    "\n"
    "--fit instead scales the whole picture, bilinear, so that its longer side\n"
    "is 416 pixels (a smaller picture is scaled up), puts it at the input's\n"
    "top-left and fills the rest with grey 114, as the network was trained.\n"
    "Boxes and cells are then in the picture's own pixels, and the written\n"
    "picture is the whole picture at its own size.\n"
    "\n"
    "--boxes decodes the output the YOLOX way (per-class non-maximum\n"
    "suppression at IoU 0.45), prints one line per box, best first (at most\n"
    "100), and draws each box with its class name and score where the label\n"
    "covers no other; the cells are then not outlined unless --cells asks.\n"
    "On a picture larger than 416 x 416 (without --fit) a dashed line\n"
    "outlines the region the network sees.\n"
    "\n"
    "--network OUT runs a compiled network (folder OUT: network.net, .tables,\n"
    ".json) on the float32 tensor of --input-tensor instead, and writes its\n"
    "outputs to --output-tensor RESULT.npy, RESULT_1.npy, ...; --dump, --check,\n"
    "--profile and --json (the check and profile as records) work on it.";

// The option table.  One line per option; the field it sets is in Options.
void register_options(CLI::App& app, Options& o) {
  app.add_flag("--boxes", o.boxes, "also decode, print and draw boxes (see below)");
  // The callback switches boxes on when a threshold is given, so later code needs to look at the
  // boxes field alone.
  app.add_option("--conf", o.conf, "score threshold of the boxes (default 0.3); implies --boxes")
      ->check(kThreshold)->each([&o](const std::string&) { o.boxes = true; });
  app.add_option("-o,--output", o.output, "write the picture to FILE, not out_kvra.bmp")
      ->type_name("FILE");
  app.add_flag("--no-cells", o.no_cells, "leave out the cells' lines and outlines");
  app.add_flag("--cells", o.cells, "outline the cells even with --boxes (which leaves them out)");
  app.add_flag("--fit", o.fit, "run the network on the whole picture, scaled (see below)");
  app.add_option("--dump", o.dump, "write every map of the pass as .npy, and manifest.json, into DIR")
      ->type_name("DIR");
  app.add_flag("--check", o.check, "compare every layer with its host twin (status 3 if one differs)");
  app.add_flag("--profile", o.profile, "print every layer's runs, transfers, MACs and time");
  app.add_option("--list", o.list, "also run the pictures named in FILE, one a line ('-': standard input)")
      ->type_name("FILE");
  app.add_option("-j,--jobs", o.jobs, "worker processes (default: the usable cores)")
      ->check(kJobCount)->type_name("N");
  app.add_option("--json", o.json, "one JSON record per picture to FILE ('-': standard output)")
      ->type_name("FILE");
  app.add_option("--output-dir", o.output_dir, "save each outlined picture as DIR/<name>.bmp")
      ->type_name("DIR");
  app.add_option("--network", o.network, "run the compiled network in folder OUT instead")
      ->type_name("OUT");
  app.add_option("--input-tensor", o.input_tensor, "--network: its float32 input tensor (.npy)")
      ->type_name("IN.npy");
  app.add_option("--output-tensor", o.output_tensor,
                 "--network: write its outputs to RESULT.npy, RESULT_1.npy, ...")
      ->type_name("RESULT.npy");
  // The name has no leading dash, which makes this the positional argument; being a vector, it
  // collects all the paths.
  app.add_option("picture", o.paths, "the pictures (BMP, PNG or JPEG; '-': standard input)")->type_name("");
}

// Options that make a run of many pictures even with one path.
constexpr const char* kBatchOptions[] = {"--list", "--jobs", "--json", "--output-dir"};

#ifndef KVRA_VERSION
#define KVRA_VERSION "unknown"
#endif

// A lone "-" is a path, standard input, hence the size test.
bool looks_like_option(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

// Turns what CLI11 refused into one line naming the offending argument.
std::string describe(const CLI::ParseError& e, const CLI::App& app) {
  const std::string what = e.what();
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    // Left over: unknown options (every path is taken, "--" on too).
    for (const std::string& arg : app.remaining()) {
      // What follows "--" is a path even if it starts with a dash, so the search for the culprit
      // stops there.
      if (arg == "--") break;
      if (looks_like_option(arg)) return "unknown option '" + arg + "'";
    }
    return what;
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    // "--conf: 1 required FLOAT missing": the option's name comes first.
    return what.substr(0, what.find(':')) + " needs a value";
  }
  // Messages from the validators above pass through here with the option's name already in front,
  // which is why they begin with "needs".
  return what;
}

// The parser with every option registered into *options.
void build_app(CLI::App& app, Options& options) {
  app.set_help_flag("-h,--help", "print this text and exit");
  app.add_flag("--version", options.version, "print the program's version and exit");
  // A repeated option takes its last value: "--conf 0.2 --conf 0.5" leaves 0.5. Options copy these
  // defaults when they are added, so this has to come before register_options().
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.get_formatter()->column_width(22);
  register_options(app, options);
}

// Decides between a single run and a batch once the arguments are in.
ParseResult settle(const CLI::App& app, Options* options) {
  // Tested first, so that --version works without a picture. An unknown option beside it is still
  // a usage error, because parsing fails before this point.
  if (options->version) return ParseResult::kVersion;
  // An empty file or folder name would be taken for the option's absence.
  const std::pair<const char*, const std::string*> named[] = {
      {"--output", &options->output}, {"--dump", &options->dump},
      {"--list", &options->list},     {"--json", &options->json},
      {"--output-dir", &options->output_dir}};
  for (const auto& [name, value] : named) {
    // The count separates an option given with an empty value from one left out.
    if (app.count(name) > 0 && value->empty()) {
      options->error = std::string("models: ") + name + " needs a value";
      return ParseResult::kUsageError;
    }
  }
  // A compiled network runs on a tensor, not on pictures; --json takes its
  // check and profile records.
  if (app.count("--network") > 0 || app.count("--input-tensor") > 0 ||
      app.count("--output-tensor") > 0) {
    // These two need each other, so a missing one is reported like an empty one: --output-tensor
    // alone yields "--network needs a value". The result file may be left out, and is checked just
    // when given.
    for (const auto& [name, value] :
         {std::pair<const char*, const std::string*>{"--network", &options->network},
          {"--input-tensor", &options->input_tensor}}) {
      if (value->empty()) {
        options->error = std::string("models: ") + name + " needs a value";
        return ParseResult::kUsageError;
      }
    }
    if (app.count("--output-tensor") > 0 && options->output_tensor.empty()) {
      options->error = "models: --output-tensor needs a value";
      return ParseResult::kUsageError;
    }
    if (!options->paths.empty() || !options->list.empty()) {
      options->error = "models: --network runs on --input-tensor, not on pictures";
      return ParseResult::kUsageError;
    }
    // Counts are used because --output and --conf have defaults, so their fields do not show
    // whether the user gave them.
    for (const char* name : {"--jobs", "--output-dir", "--output", "--boxes", "--conf",
                             "--no-cells"}) {
      if (app.count(name) > 0) {
        options->error = std::string("models: ") + name + " is for pictures, not --network";
        return ParseResult::kUsageError;
      }
    }
    // Returns before the picture checks, which would refuse this run for having no path. Both path
    // and batch keep their defaults.
    return ParseResult::kRun;
  }
  // One path with --jobs 4 is therefore a batch, as is --list without a path.
  for (const char* name : kBatchOptions)
    if (app.count(name) > 0) options->batch = true;
  if (options->paths.size() > 1) options->batch = true;
  // A list satisfies this check by its name; whether it holds paths is not known yet.
  if (options->paths.empty() && options->list.empty()) {
    options->error = "models: missing the picture's path";
    return ParseResult::kUsageError;
  }
  // Needs the final value of batch, so it follows both assignments. Naming the default file
  // explicitly is refused as well.
  if (options->batch && app.count("--output") > 0) {
    options->error = "models: --output is for a single picture (use --output-dir)";
    return ParseResult::kUsageError;
  }
  // The diagnostics describe one pass; over many pictures they would
  // overwrite or interleave each other.
  for (const char* name : {"--dump", "--check", "--profile"}) {
    if (options->batch && app.count(name) > 0) {
      options->error = std::string("models: ") + name + " is for a single picture";
      return ParseResult::kUsageError;
    }
  }
  // front() has an element here: without a batch there is no --list, so the check for a missing
  // path has left exactly one.
  if (!options->batch) options->path = options->paths.front();
  return ParseResult::kRun;
}

}  // namespace

ParseResult parse_options(int argc, const char* const* argv, Options* options) {
  *options = Options{};
  CLI::App app("", "models");
  build_app(app, *options);
  try {
    // CallForHelp is itself a ParseError, so its handler must stand first, or --help would end as
    // a usage error.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return ParseResult::kHelp;
  } catch (const CLI::ParseError& e) {
    options->error = "models: " + describe(e, app);
    return ParseResult::kUsageError;
  }
  return settle(app, options);
}

std::string version_line() { return std::string("models ") + KVRA_VERSION; }

std::string help_text() {
  // The parser binds its options to an object, so the help text needs one although nothing is
  // parsed into it. Using build_app() here too keeps the printed table the same as the one that is
  // parsed.
  Options scratch;
  CLI::App app("", "models");
  build_app(app, scratch);
  app.footer(kDescription);
  return app.help();
}

}  // namespace kvra
