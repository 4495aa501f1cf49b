/*
 * Builds and writes the JSON run record asked for by -stats. FormatRunRecord writes the command,
 * the transforms loaded, the action and its figures, the committed outputs, the wall time and the
 * status. RunActionName picks one action by a fixed precedence, and only that action's block is
 * written, each only when its figures were collected. The one exception is the inverse block,
 * which is always written. WriteRunRecord writes the text through nuqSafeOutput and commits only
 * after the stream has closed without error.
 */
#include "app/nuqRunStats.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include "app/nuqRun.h"
#include "common/nuqJsonWriter.h"
#include "common/nuqSafeOutput.h"

#ifndef NUQ_VERSION
// When the build defines no NUQ_VERSION, the record's version is "unknown".
#define NUQ_VERSION "unknown"
#endif

namespace {

const char *InverseModeName(nuqInverseMode mode) {
  switch (mode) {
    case nuqInverseMode::Iterative: return "inv";
    case nuqInverseMode::ScatteredData: return "invsdi";
    case nuqInverseMode::FixedPoint: return "invfp";
    // The Off case never reaches this from FormatRunRecord, which asks only when the action is
    // "inverse", and that needs a mode other than Off.
    default: return "";
  }
}

// The first key varies by caller: "warping_index" for the difference and "rms" for inverse
// consistency. Both hold f.rms.
void WriteComparison(nuqJsonWriter &json, const char *first, const nuqComparisonFigures &f) {
  json.BeginObject();
  json.Key(first);
  json.Double(f.rms);
  json.Key("avg");
  json.Double(f.avg);
  json.Key("std");
  json.Float(f.deviation);
  json.Key("max");
  json.Float(f.maximum);
  json.Key("min");
  json.Float(f.minimum);
  json.Key("voxels_mask");
  json.Integer(f.voxels);
  json.EndObject();
}

}  // namespace

// The order is the precedence. -matrix beats -diff, which beats -jac, and so on, so -jac given
// with -inv records "jacobian". With none of them set, the action is "field".
const char *RunActionName(const nuqRunSettings &s) {
  if (s.bMatrix) return "matrix";
  if (s.bDiff) return "difference";
  if (s.bJac) return "jacobian";
  if (s.bIc) return "inverse_consistency";
  if (s.bSqrt) return "sqrt";
  if (s.eInverseMode != nuqInverseMode::Off) return "inverse";
  return "field";
}

std::string DescribeUnwritableStatsFile(const std::string &fileName) {
  struct stat info;
  // An existing folder at the stats name gets the EISDIR message. Otherwise the reason comes from
  // the folder that would hold the file.
  if (stat(fileName.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return std::strerror(EISDIR);
  return DescribeUnwritableFolder(GetOutputFolder(fileName));
}

std::string FormatRunRecord(int argc, char **argv, const nuqRunSettings &settings,
                            const nuqRun &run, double wallSeconds, int status) {
  nuqJsonWriter json;
  json.BeginObject();
  json.Key("tool");
  json.String("nuqtransformvector");
  json.Key("version");
  json.String(NUQ_VERSION);
  json.Key("command");
  json.BeginArray();
  for (int i = 0; i < argc; ++i) json.String(argv[i]);
  json.EndArray();
  json.Key("reference");
  // With no arguments beyond the tool name, the reference is the empty string.
  json.String(argc > 1 ? argv[1] : "");
  json.Key("transforms");
  json.BeginArray();
  // Bounded by both the count read and the names recorded, so an entry without a recorded name is
  // skipped. A null entry gets an empty type.
  for (int i = 0; i < run.nTransformsRead && i < int(run.transformSources.size()); ++i) {
    json.BeginObject();
    json.Key("file");
    json.String(run.transformSources[size_t(i)]);
    json.Key("type");
    json.String(run.apTransforms[size_t(i)] ? run.apTransforms[size_t(i)]->GetTransformType() : "");
    json.EndObject();
  }
  json.EndArray();
  // The action comes from the settings argument, not from run.settings.
  const std::string action = RunActionName(settings);
  json.Key("action");
  json.String(action);

  const nuqRunStats &stats = run.stats;
  if (action == "field" && stats.field) {
    const nuqFieldFigures &f = *stats.field;
    json.Key("field");
    json.BeginObject();
    json.Key("W");
    json.Float(f.warping);
    json.Key("mean");
    json.Float(f.mean);
    json.Key("std");
    json.Float(f.deviation);
    json.Key("max");
    json.Float(f.maximum);
    json.Key("min");
    json.Float(f.minimum);
    json.EndObject();
  }
  if (action == "jacobian" && stats.jacobian) {
    const nuqJacobianFigures &f = *stats.jacobian;
    json.Key("jacobian");
    json.BeginObject();
    json.Key("mean");
    json.Double(f.mean);
    json.Key("std");
    json.Double(f.deviation);
    json.Key("min");
    json.Double(f.minimum);
    json.Key("max");
    json.Double(f.maximum);
    json.Key("voxels");
    json.Integer(f.voxels);
    json.Key("atrophy");
    json.Double(f.atrophy);
    json.Key("folding_voxels");
    json.Integer(f.foldingVoxels);
    json.Key("folding_percent");
    json.Double(f.foldingPercent);
    json.EndObject();
  }
  if (action == "difference" && stats.difference) {
    json.Key("difference");
    WriteComparison(json, "warping_index", *stats.difference);
  }
  if (action == "inverse_consistency" && stats.inverseConsistency) {
    json.Key("inverse_consistency");
    WriteComparison(json, "rms", *stats.inverseConsistency);
  }
  // Unlike the other blocks, this one is written even without figures. Its consistency is then
  // null.
  if (action == "inverse") {
    json.Key("inverse");
    json.BeginObject();
    json.Key("mode");
    json.String(InverseModeName(settings.eInverseMode));
    json.Key("consistency");
    if (stats.consistency) {
      json.BeginObject();
      json.Key("mean");
      json.Double(stats.consistency->mean);
      json.Key("p99");
      json.Float(stats.consistency->p99);
      json.Key("max");
      json.Float(stats.consistency->max);
      json.Key("unconverged");
      json.Integer(stats.unconverged);
      json.EndObject();
    } else {
      json.Null();
    }
    json.EndObject();
  }

  json.Key("outputs");
  json.BeginArray();
  // Only outputs already committed are listed, so a run that stops early lists only what it
  // finished.
  for (const std::string &name : GetCommittedOutputNames()) json.String(name);
  json.EndArray();
  json.Key("wall_seconds");
  // Seconds are written with three decimals.
  json.Fixed(wallSeconds, 3);
  json.Key("status");
  json.Integer(status);
  json.EndObject();
  return json.Text();
}

bool WriteRunRecord(const std::string &text, const std::string &fileName) {
  nuqSafeOutput output(fileName);
  std::ofstream out;
  output.OpenStream(out);
  if (!out) {
    // errno is saved at once, before the stream message can change it.
    const int err = errno;
    std::cerr << "error: cannot write the stats file " << fileName << " (" << std::strerror(err)
              << ")\n";
    return false;
  }
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing before the check catches buffered write errors. Commit runs only after a clean close,
  // and its result is returned.
  out.close();
  if (!out) {
    std::cerr << "error: cannot write the stats file " << fileName << " (the write failed)\n";
    return false;
  }
  return output.Commit();
}
