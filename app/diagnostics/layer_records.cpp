/*
 * Turns the stored verdicts and costs into JSON lines, the check's before the profile's, each kind
 * closed by a record of sums. head starts a layer's record, the loop adds the measured values, and
 * put writes it at once. Nothing is measured here, so the pass has to be over; without stored
 * results the closing record is still written.
 */
#include "app/diagnostics/layer_records.h"

#include <string>

#include <nlohmann/json.hpp>

#include "app/diagnostics/layer_check.h"
#include "app/diagnostics/layer_profile.h"

namespace kvra {
namespace {

// ordered_json keeps keys in the order of insertion, so every layer's line begins with these same
// five keys. A map without a float name gets null, not a missing key.
nlohmann::ordered_json head(const char* kind, const LayerCall& call) {
  nlohmann::ordered_json r;
  r["record"] = kind;
  r["index"] = call.index;
  r["driver"] = call.driver;
  r["map"] = call.out.name;
  r["float"] = call.out.float_name != nullptr ? nlohmann::ordered_json(call.out.float_name)
                                              : nlohmann::ordered_json(nullptr);
  return r;
}

// An indent of -1 keeps the record on one line. The replace handler writes U+FFFD for invalid
// UTF-8 in a name, where the default handler would throw.
bool put(std::FILE* out, const nlohmann::ordered_json& record) {
  const std::string line =
      record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  return std::fwrite(line.data(), 1, line.size(), out) == line.size();
}

}  // namespace

bool write_layer_records(std::FILE* out, std::span<const LayerCall> layers, bool check,
                         bool profile) {
  bool ok = true;
  if (check) {
    const std::span<const LayerVerdict> verdicts = check_verdicts();
    int beyond = 0, twins = 0;
    for (std::size_t i = 0; i < layers.size() && i < verdicts.size(); ++i) {
      const LayerVerdict& v = verdicts[i];
      nlohmann::ordered_json r = head("check", layers[i]);
      r["elements"] = v.elements;
      r["run"] = v.checked;
      r["twin"] = v.has_twin;
      // Without a twin these keys are left out, since zeros would read as a perfect match.
      if (v.has_twin) {
        r["differing"] = v.differing;
        r["largest"] = v.largest;
        r["within"] = v.within;
        ++twins;
        // within starts as true, so a twin whose call was not run counts in twins but not in
        // beyond; the run key tells the two apart.
        if (!v.within) ++beyond;
      }
      // put stands before the && so that later records are still attempted after a failure, while
      // ok stays false.
      ok = put(out, r) && ok;
    }
    nlohmann::ordered_json total;
    total["record"] = "check";
    total["index"] = nullptr;
    total["layers"] = layers.size();
    total["twins"] = twins;
    total["beyond"] = beyond;
    ok = put(out, total) && ok;
  }
  if (profile) {
    const std::span<const LayerCost> costs = profile_costs();
    WorkCounts sum;
    int64_t ns = 0, macs = 0;
    for (std::size_t i = 0; i < layers.size() && i < costs.size(); ++i) {
      const LayerCost& c = costs[i];
      nlohmann::ordered_json r = head("profile", layers[i]);
      r["runs"] = c.work.runs;
      r["parameter_writes"] = c.work.parameter_writes;
      r["parameter_bytes"] = c.work.parameter_bytes;
      r["transfers"] = c.work.transfers;
      r["transfer_bytes"] = c.work.transfer_bytes;
      r["macs"] = layers[i].macs;
      r["run_pixels"] = c.work.run_pixels;
      r["time_us"] = static_cast<double>(c.nanoseconds) / 1000.0;
      ok = put(out, r) && ok;
      sum += c.work;
      ns += c.nanoseconds;
      macs += layers[i].macs;
    }
    nlohmann::ordered_json total;
    total["record"] = "profile";
    total["index"] = nullptr;
    total["runs"] = sum.runs;
    total["parameter_writes"] = sum.parameter_writes;
    total["parameter_bytes"] = sum.parameter_bytes;
    total["transfers"] = sum.transfers;
    total["transfer_bytes"] = sum.transfer_bytes;
    total["macs"] = macs;
    total["run_pixels"] = sum.run_pixels;
    // The sum is kept in whole nanoseconds and converted once, so the rounding of single layers
    // does not add up.
    total["time_us"] = static_cast<double>(ns) / 1000.0;
    ok = put(out, total) && ok;
  }
  return ok;
}

}  // namespace kvra
