#pragma once
// The operator's commands of quorvel-headless that look at the channels without running them
// for real: the status report and the dry run.
#include <ostream>

#include "app/Channel.h"

namespace qv {

// --status [--json]: the status tables (or the JSON object) on out. Exit status 0 when every
// switched-on channel succeeded within three of its periods, 1 otherwise (and when the settings
// cannot be read: nothing can then be vouched for).
int StatusCommand(bool json, std::ostream& out, std::ostream& err);

// --dry-run CHANNEL: start-up, then one run of the channel's upload steps with every database
// session read-only and every request written to dry-run/<date>_<time>/<nn>_<resource>.json
// under the home folder instead of being sent; downloads are listed as what the run would ask.
// One summary line per step on out. Exit status 0 when no step failed, 1 otherwise (start-up
// failed, the channel is running, a step failed).
int DryRunCommand(TChannel c, std::ostream& out, std::ostream& err);

}  // namespace qv
