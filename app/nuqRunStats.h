// The -stats record of a run: the figures the actions print, collected as
// they are computed, and the JSON file written once the run ends (also when
// it fails, with the figures it has and its status).
#pragma once

#include <optional>
#include <string>

#include "app/nuqActionCompare.h"
#include "app/nuqActionField.h"
#include "app/nuqActionJacobian.h"
#include "field/nuqInverseConsistency.h"

struct nuqRun;
struct nuqRunSettings;

// What the actions fill; a block stays empty when its action did not run
// (or stopped before its figures).
struct nuqRunStats {
  std::optional<nuqFieldFigures> field;
  std::optional<nuqJacobianFigures> jacobian;
  std::optional<nuqComparisonFigures> difference;
  std::optional<nuqComparisonFigures> inverseConsistency;
  // The consistency line of an inverse and its count of unconverged voxels.
  std::optional<nuqInverseConsistency> consistency;
  long long unconverged = 0;
};

// The name of the action the settings select, in the order the run picks
// it: "matrix", "difference", "jacobian", "inverse_consistency", "sqrt",
// "inverse" or "field".
const char *RunActionName(const nuqRunSettings &settings);

// Empty when the stats file can be written: its folder takes a new file and
// the name is not a folder; otherwise the system's reason.
std::string DescribeUnwritableStatsFile(const std::string &fileName);

// The JSON record: the command line, the reference, the transforms loaded,
// the action (chosen by settings, the options as scanned), its figures from
// run.stats, the files written so far, the wall-clock seconds and status.
std::string FormatRunRecord(int argc, char **argv, const nuqRunSettings &settings,
                            const nuqRun &run, double wallSeconds, int status);

// Writes text into fileName through a temporary file; false after an
// "error: " line naming the file.
bool WriteRunRecord(const std::string &text, const std::string &fileName);
