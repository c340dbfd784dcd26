#pragma once
// The operator's view of the channels: what each channel's last run came to (kept in the home
// folder's state/, one file per channel, written after every run), what is still waiting in the
// ERP (each count read with the selection of the step that would take it up), and whether every
// switched-on channel is keeping up. Shown by `quorvel-headless --status`, its JSON form, and the
// window's "Situação" dialog and tray tooltip.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/Channel.h"
#include "shared/DateTime.h"
#include "shared/StepOutcome.h"

namespace qv {

// ---- the status files ----------------------------------------------------------------------

// What state/ keeps of a channel: its last run and when it last ran fully successfully.
struct TChannelState {
    std::optional<TChannelRun> Last;
    std::optional<TDateTime> LastSuccess;
};

// state/status_<channel>.json under the home folder.
std::filesystem::path ChannelStatusPath(TChannel c);
// The channel's stored state; a missing file is a channel that never ran. A file that cannot be
// read or parsed raises EInOutError / EConvertError naming it.
TChannelState LoadChannelState(TChannel c);
// Records a run that has ended: the last run, and the last success when the run was fully
// successful. Written atomically (a temporary file, fsync, rename), so a reader sees the old
// file or the new one, never a part. Only the channel's own worker writes its file, and one
// worker of a channel runs at a time (its lock), so no two writers meet.
void SaveChannelRun(TChannel c, const TChannelRun& run);

// ---- pending counts ------------------------------------------------------------------------

// One count of rows waiting for a step: a name for the operator and a statement giving one
// integer.
struct TPendingQuery {
    std::string Name;
    std::string Sql;
};
// The counting statement for a step's own selection: the selection (less a trailing LIMIT,
// which caps one run and not what waits) as a subquery of SELECT count(*).
std::string CountOfSelection(const std::string& select);

struct TPendingCount {
    std::string Name;
    int64_t Count = -1;  // -1: not counted (Error says why)
    std::string Error;
};

// The counts of every channel, each read on the given connection (its own statement: one that
// fails gives its error and the others are still read). The connection must select the ERP.
class IDBConnection;
std::array<std::vector<TPendingCount>, 4> CountPending(IDBConnection& con);

// The records held after failing run after run (state/held.json), counted per channel under the
// name "records held": downloaded persons ("pessoa"), the rows of the registration uploads
// ("EnviaSecao" ... "EnviaVendedor", "EnviaPessoa", "PosGrupo") under Cadastros; products sent to
// the web service and to Pos Controle ("EnviaProduto", "PosProduto") and pictures ("FotoProduto",
// "FotoSecao", "FotoGrupo", "FotoBanner", "FotoFabricante") under Produtos; web orders, telesales
// and Pos Controle sales ("pedido", "televendas", "venda") under Pedidos; web orders the delivery
// intake holds ("delivery") under Delivery. Read from the home folder, not the ERP; a file that
// cannot be read gives its error in every channel's count.
inline constexpr const char* kRecordsHeld = "records held";
TChannel ChannelOfHeldKind(const std::string& kind);
std::array<TPendingCount, 4> CountHeld();

// ---- the report ----------------------------------------------------------------------------

// What the settings say of a channel at the moment of the report.
struct TChannelSetting {
    bool SwitchedOn = false;  // today's flag (or the window's "Ativar" box) is on
    int Period = 0;           // seconds; a channel with no positive period never runs
};

struct TStatusInputs {
    TDateTime Now;
    std::array<TChannelSetting, 4> Channels{};
    TDateTime HrIni, HrFim;     // today's opening window (times of day)
    std::string SettingsError;  // the settings could not be read: nothing can be judged
};

enum class TVerdict {
    Off,      // not switched on
    Waiting,  // switched on, has not run yet, not yet due
    Ok,       // its last run succeeded and it is not overdue
    Error,    // its last run failed, but it succeeded within three periods
    Overdue,  // no fully successful run within three periods of opening hours
};
const char* VerdictName(TVerdict v);  // "off", "waiting", "ok", "error", "overdue"

struct TChannelReport {
    TChannel Channel = TChannel::Cadastros;
    TChannelSetting Setting;
    TChannelState State;
    std::string StateError;  // the status file could not be read
    std::vector<TPendingCount> Pending;
    TVerdict Verdict = TVerdict::Off;
};

struct TStatusReport {
    TDateTime Now;
    std::string SettingsError;
    std::string PendingError;  // the ERP could not be reached for the counts
    // What the operator should know beyond the channels (a settings file others can read).
    std::vector<std::string> Warnings;
    std::array<TChannelReport, 4> Channels;
    // Pos Controle's clock less ours, in seconds, as the last sales request measured it (its
    // "Date" header), and when; unset when never measured. Over two minutes either way is shown.
    std::optional<int64_t> PosClockDifference;
    TDateTime PosClockMeasured;

    // Every switched-on channel succeeded within three of its periods (and the settings could
    // be read): the exit status 0 of --status.
    bool Healthy() const;
    // Channels whose last run failed or that are overdue: what the tray tooltip counts.
    int Failing() const;
};

// The verdict rule. A switched-on channel is overdue when the time of day lies inside today's
// opening window and more than three periods have passed since the later of its last fully
// successful run and today's opening: outside opening hours no channel runs, so none can be
// late, and each day a channel has three periods after opening to succeed.
TVerdict Judge(const TChannelSetting& setting, const TChannelState& state, const TStatusInputs& in);

// The report from the inputs, the status files and the counts given (empty: not counted), each
// channel's followed by its count of records held.
TStatusReport BuildStatusReport(const TStatusInputs& in,
                                const std::array<std::vector<TPendingCount>, 4>& pending = {});

// The report as it stands: the status files, and the counts read on a connection of its own to
// the ERP named by the loaded settings (not counted when the settings are missing; an ERP that
// cannot be reached leaves PendingError).
TStatusReport CollectStatus(const TStatusInputs& in);

// ---- how it is shown -----------------------------------------------------------------------

// One of the tables the report is shown as: the same cells for the text form and the dialog.
struct TStatusTable {
    std::string Title;
    std::vector<std::string> Header;
    std::vector<std::vector<std::string>> Rows;
};
// "Channels" (one row per channel), "Last run" (one row per step of each channel's last run)
// and "Pending" (one row per count).
std::vector<TStatusTable> StatusTables(const TStatusReport& r);
// The tables as aligned text for people (columns padded by characters, not bytes).
std::string StatusText(const TStatusReport& r);
// The report as one JSON object for monitoring tools.
std::string StatusJson(const TStatusReport& r);
// The report in the Prometheus text exposition format (version 0.0.4), for a fleet watched by
// Prometheus through node_exporter's textfile collector: per channel its setting, the start and
// end of its last run and its last success as Unix times, whether the last run succeeded and its
// failed steps, its state, its pending counts and its records held; for the agent whether the
// settings were read, whether it is healthy, whether the counts could be read and whether
// config.ini is open to every user.
std::string StatusPrometheus(const TStatusReport& r);
// The line shown when Pos Controle's clock lies more than two minutes from ours; "" otherwise.
std::string PosClockText(const TStatusReport& r);
// Seconds since 1970-01-01 00:00 UTC of a local date and time.
int64_t UnixTime(TDateTime local);

// "12 s ago", "3 min ago", "2 h ago", "5 days ago" ("in ..." for a time still to come).
std::string AgeText(TDateTime then, TDateTime now);
// "2025-03-05 14:03:22 (3 min ago)", or "never".
std::string WhenText(const std::optional<TDateTime>& t, TDateTime now);
// Local time in ISO 8601 with the local offset: "2025-03-05T14:03:22-03:00".
std::string LocalIsoText(TDateTime t);

}  // namespace qv
