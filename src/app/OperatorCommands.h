#pragma once
// The operator's commands of quorvel-headless that look at the channels without running them
// for real: the status report and the dry run.
#include <ostream>

#include "app/Channel.h"

namespace qv {

// --status [--json | --prometheus]: the status tables (or the JSON object, or the Prometheus
// text format) on out. When the setting QUORVEL MetricsFile names a file, the Prometheus form is
// also written there, atomically and readable by every user (node_exporter's textfile collector
// reads it); a failure to write it goes to err. Exit status 0 when every switched-on channel
// succeeded within three of its periods, 1 otherwise (and when the settings cannot be read:
// nothing can then be vouched for).
enum class TStatusFormat { Text, Json, Prometheus };
int StatusCommand(TStatusFormat format, std::ostream& out, std::ostream& err);

// --dry-run CHANNEL: start-up, then one run of the channel's upload steps with every database
// session read-only and every request written to dry-run/<date>_<time>/<nn>_<resource>.json
// under the home folder instead of being sent; downloads are listed as what the run would ask.
// One summary line per step on out. Exit status 0 when no step failed, 1 otherwise (start-up
// failed, the channel is running, a step failed).
int DryRunCommand(TChannel c, std::ostream& out, std::ostream& err);

}  // namespace qv
