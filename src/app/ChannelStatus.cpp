/*
 * Records each channel's last run in a JSON status file and builds a status report from those
 * files, the settings, the ERP's pending-row counts and the held-record list. It renders the
 * report as text tables, JSON or Prometheus gauges. SaveChannelRun writes a run once it has ended.
 * CollectStatus reads everything back, counting pending rows over one ERP connection only when the
 * settings were read, and BuildStatusReport judges each channel with Judge. StatusText, StatusJson
 * and StatusPrometheus only read the finished report. Times are stored as local ISO text with a
 * UTC offset and are read back without that offset.
 */
#include "app/ChannelStatus.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/SyncSettings.h"
#include "client/thread/PosSalesLastRun.h"
#include "client/thread/UThaedRecebePedidoWeb.h"
#include "client/thread/UThreadEnviaCadastro.h"
#include "client/thread/UThreadEnviaProduto.h"
#include "client/thread/UThreadPedido.h"
#include "shared/AppConfig.h"
#include "shared/AtomicFile.h"
#include "shared/DBConnection.h"
#include "shared/Exceptions.h"
#include "shared/FileUtil.h"
#include "shared/HeldRecords.h"
#include "shared/JsonToolkit.h"
#include "shared/TextUtil.h"

namespace qv {
namespace {

// Milliseconds in a day (24 × 3600 × 1000), used to strip any whole-day part from the opening
// hour.
constexpr int64_t kMsPerDay = 86400000;

// ---- times ---------------------------------------------------------------------------------

// The local offset from UTC in force at a local date and time, in seconds.
long LocalOffset(const TDateParts& p) {
    // With tm_isdst at -1, mktime decides itself whether daylight saving applies and fills
    // tm_gmtoff. If mktime fails, the offset is taken as zero.
    std::tm tm{};
    tm.tm_year = p.Year - 1900;
    tm.tm_mon = p.Month - 1;
    tm.tm_mday = p.Day;
    tm.tm_hour = p.Hour;
    tm.tm_min = p.Minute;
    tm.tm_sec = p.Second;
    tm.tm_isdst = -1;
    if (std::mktime(&tm) == static_cast<std::time_t>(-1)) return 0;
    return tm.tm_gmtoff;
}

// Reads the local date and time of LocalIsoText (the offset is not needed to read it back).
TDateTime ParseLocalIso(const std::string& text) {
    // Only the date and time fields are parsed, and a trailing offset such as "-03:00" is left
    // unread. The result is the local clock time as written. Fewer than six fields throws
    // EConvertError.
    int y, mo, d, h, mi, s;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6)
        throw EConvertError("'" + text + "' is not a date and time");
    return EncodeDateTime(y, mo, d, h, mi, s);
}

// The status file stores these names and ResultFromName maps them back, so renaming one makes
// files written before the change fail to load. The final return is reached only for values
// outside the enum.
std::string ResultName(TStepResult r) {
    switch (r) {
        case TStepResult::Ok:
            return "ok";
        case TStepResult::Failed:
            return "error";
        case TStepResult::Skipped:
            return "skipped";
        case TStepResult::WouldAsk:
            return "would ask";
        case TStepResult::NotRun:
            return "not run";
    }
    return "ok";
}

// Tries each outcome's name in turn. A name that matches no outcome throws, and LoadChannelState
// reports the error with the file's path.
TStepResult ResultFromName(const std::string& s) {
    for (TStepResult r : {TStepResult::Ok, TStepResult::Failed, TStepResult::Skipped, TStepResult::WouldAsk,
                          TStepResult::NotRun})
        if (ResultName(r) == s) return r;
    throw EConvertError("Unknown step outcome '" + s + "'");
}

// An absent time becomes JSON null, which TimeOfValue reads back as nullopt.
TJsonValue TimeValue(const std::optional<TDateTime>& t) {
    if (!t) return nullptr;
    return TJsonValue(LocalIsoText(*t));
}

// A missing key and an explicit null both give nullopt. Any other value must be a string that
// ParseLocalIso accepts, or it throws.
std::optional<TDateTime> TimeOfValue(const TJsonObject& o, const char* key) {
    const TJsonValue* v = JsonFind(o, key);
    if (!v || v->is_null()) return std::nullopt;
    return ParseLocalIso(JsonAsString(*v));
}

// The error text and line count are written only for failed steps, and the stockFailures array
// only when it is non-empty. LoadChannelState reads them under the same conditions.
TJsonArray StepsJson(const std::vector<TStepOutcome>& steps) {
    TJsonArray out;
    for (const auto& s : steps) {
        TJsonObject o;
        JsonPut(o, "step", s.Step);
        JsonPut(o, "outcome", ResultName(s.Result));
        if (s.Result == TStepResult::Failed) {
            JsonPut(o, "error", s.Error);
            JsonPut(o, "errorLines", static_cast<int64_t>(s.ErrorLines));
        }
        if (!s.StockFailures.empty()) {
            TJsonArray falhas;
            for (const auto& f : s.StockFailures) falhas.push_back(TJsonValue(f));
            JsonPut(o, "stockFailures", std::move(falhas));
        }
        out.push_back(std::move(o));
    }
    return out;
}

// Counts display characters of UTF-8 text (continuation bytes do not count).
size_t Width(const std::string& s) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. For example, "ção" is
    // five bytes but counts as 3, so columns with accented text still line up.
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string OutcomeCell(const TStepOutcome& s) {
    switch (s.Result) {
        case TStepResult::Failed: {
            // Line breaks become spaces so that a multi-line error stays in one table row. With
            // ErrorLines at 3, the cell ends in " (+2 more)".
            std::string t = s.Error;
            for (char& c : t)
                if (c == '\r' || c == '\n') c = ' ';
            if (s.ErrorLines > 1) t += " (+" + std::to_string(s.ErrorLines - 1) + " more)";
            return t;
        }
        case TStepResult::Skipped:
            return "skipped (an earlier step ended the run)";
        default:
            return ResultName(s.Result);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Status files

std::filesystem::path ChannelStatusPath(TChannel c) {
    // There is one file per channel under HomeDir()/state, for example state/status_pedidos.json.
    return HomeDir() / "state" / (std::string("status_") + ChannelKey(c) + ".json");
}

TChannelState LoadChannelState(TChannel c) {
    // When ReadStateFile yields nothing, the state stays empty: no last run and no success. A file
    // that is present but cannot be parsed throws EConvertError prefixed with its path.
    const std::filesystem::path path = ChannelStatusPath(c);
    const std::optional<std::string> text = ReadStateFile(path);
    TChannelState st;
    if (!text) return st;
    try {
        const TJsonObject o = JsonParseObject(*text);
        st.LastSuccess = TimeOfValue(o, "lastSuccess");
        const auto start = TimeOfValue(o, "lastStart");
        const auto end = TimeOfValue(o, "lastEnd");
        // A last run is kept only when both its start and its end are present; otherwise only
        // LastSuccess is filled.
        if (start && end) {
            TChannelRun run;
            run.Start = *start;
            run.End = *end;
            if (const TJsonValue* steps = JsonFind(o, "steps"))
                for (const auto& item : JsonAsArray(*steps)) {
                    TStepOutcome s;
                    s.Step = JsonAsString(JsonGet(item, "step"));
                    s.Result = ResultFromName(JsonAsString(JsonGet(item, "outcome")));
                    if (s.Result == TStepResult::Failed) {
                        s.Error = JsonAsString(JsonGet(item, "error"));
                        const TJsonValue* n = JsonFind(JsonAsObject(item), "errorLines");
                        // A step without errorLines counts its error as one line.
                        s.ErrorLines = n ? static_cast<int>(JsonAsInteger(*n)) : 1;
                    }
                    if (const TJsonValue* f = JsonFind(JsonAsObject(item), "stockFailures"))
                        for (const auto& falha : JsonAsArray(*f))
                            s.StockFailures.push_back(JsonAsString(falha));
                    run.Steps.push_back(std::move(s));
                }
            st.Last = std::move(run);
        }
    } catch (const std::exception& e) {
        throw EConvertError(path.string() + ": " + e.what());
    }
    return st;
}

void SaveChannelRun(TChannel c, const TChannelRun& run) {
    // LastSuccess carries over from the previous file. Only a run whose Ok() holds moves it to
    // this run's end, so a failing run keeps the last good time.
    std::optional<TDateTime> lastSuccess;
    try {
        lastSuccess = LoadChannelState(c).LastSuccess;
    } catch (const std::exception&) {
        // An unreadable file is replaced: this run's record is what matters now.
    }
    if (run.Ok()) lastSuccess = run.End;
    TJsonObject o;
    JsonPut(o, "channel", ChannelKey(c));
    JsonPut(o, "lastStart", LocalIsoText(run.Start));
    JsonPut(o, "lastEnd", LocalIsoText(run.End));
    JsonPut(o, "lastSuccess", TimeValue(lastSuccess));
    JsonPut(o, "steps", StepsJson(run.Steps));
    // The whole file is written afresh on every save; lastSuccess is the only value carried from
    // the old one.
    AtomicWriteFile(ChannelStatusPath(c), JsonToString(o) + "\n");
}

// ---------------------------------------------------------------------------------------------
// Pending counts

std::string CountOfSelection(const std::string& select) {
    // Worked example: for "SELECT id FROM t WHERE x LIMIT 50", i backs over "50" and j backs over
    // the space to just after "LIMIT". The word has a space before it, so the text is cut to
    // "SELECT id FROM t WHERE x". Trailing digits with no LIMIT word before them, as in "id = 7",
    // leave the text unchanged.
    std::string s = Trim(select);
    // A trailing LIMIT n caps one run's work; what waits is every row the condition selects.
    size_t end = s.size();
    size_t i = end;
    while (i > 0 && std::isdigit(static_cast<unsigned char>(s[i - 1]))) --i;
    if (i < end) {
        size_t j = i;
        while (j > 0 && std::isspace(static_cast<unsigned char>(s[j - 1]))) --j;
        if (j >= 5 && j < i && SameText(std::string_view(s).substr(j - 5, 5), "LIMIT") &&
            (j == 5 || std::isspace(static_cast<unsigned char>(s[j - 6]))))
            s = Trim(s.erase(j - 5));
    }
    // Wrapping the selection as a subquery means the outer query returns a single count row
    // whatever the inner query selects.
    return "SELECT count(*) FROM (\n" + s + "\n) AS qv_pendentes";
}

std::array<std::vector<TPendingCount>, 4> CountPending(IDBConnection& con) {
    // Position i must hold the queries of the channel whose ChannelIndex is i, following the enum
    // order Cadastros, Produtos, Pedidos, Delivery.
    std::array<std::vector<TPendingQuery>, 4> queries = {
        TThreadEnviaCadastro::Pendentes(), TThreadEnviaProduto::Pendentes(), TThreadPedido::Pendentes(),
        TThreadRecebePedidoWeb::Pendentes()};
    std::array<std::vector<TPendingCount>, 4> out;
    // One query object is reused for every count. A failing count stores its message in that entry
    // and the loop moves on to the next query.
    auto q = con.GetQruery();
    for (TChannel c : kChannels)
        for (const auto& pq : queries[ChannelIndex(c)]) {
            TPendingCount n;
            n.Name = pq.Name;
            try {
                q->SetSQL(pq.Sql);
                q->Open();
                // An empty result counts as zero.
                n.Count = q->Eof() ? 0 : q->Field(0).AsInteger();
                q->Close();
            } catch (const std::exception& e) {
                // The server's first line says it; its "LINE 2:" and pointer lines are for a console.
                n.Error = e.what();
                n.Error = Trim(n.Error.substr(0, n.Error.find_first_of("\r\n")));
            }
            out[ChannelIndex(c)].push_back(std::move(n));
        }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Report

const char* VerdictName(TVerdict v) {
    switch (v) {
        case TVerdict::Off:
            return "off";
        case TVerdict::Waiting:
            return "waiting";
        case TVerdict::Ok:
            return "ok";
        case TVerdict::Error:
            return "error";
        case TVerdict::Overdue:
            return "overdue";
    }
    return "off";
}

TVerdict Judge(const TChannelSetting& setting, const TChannelState& state, const TStatusInputs& in) {
    // A channel that is switched off, or whose period is not positive, is Off whatever its
    // history.
    if (!setting.SwitchedOn || setting.Period <= 0) return TVerdict::Off;
    const int64_t now = ToMilliseconds(in.Now);
    const int64_t timeOfDay = ToMilliseconds(TimeOf(in.Now));
    // Overdue is judged only strictly between the opening and closing hours. Outside them, the
    // last run alone decides the verdict.
    const bool open = timeOfDay > ToMilliseconds(in.HrIni) && timeOfDay < ToMilliseconds(in.HrFim);
    if (open) {
        // Time is counted from today's opening or from the last success, whichever is later, so
        // the hours before opening do not count against the channel. Example: period 300 s,
        // opening 08:00, no success today, now 08:16. That gives 960000 ms, which exceeds 3 × 300
        // × 1000 = 900000, so the verdict is Overdue.
        const int64_t opening = ToMilliseconds(DateOf(in.Now)) + ToMilliseconds(in.HrIni) % kMsPerDay;
        int64_t since = opening;
        if (state.LastSuccess) since = std::max(since, ToMilliseconds(*state.LastSuccess));
        if (now - since > 3 * static_cast<int64_t>(setting.Period) * 1000) return TVerdict::Overdue;
    }
    // A channel that has never run is Waiting; otherwise the last run's Ok() picks Ok or Error.
    if (!state.Last) return TVerdict::Waiting;
    return state.Last->Ok() ? TVerdict::Ok : TVerdict::Error;
}

// Only unread settings or an Overdue channel make the report unhealthy. A channel in Error does
// not, although Failing counts it.
bool TStatusReport::Healthy() const {
    if (!SettingsError.empty()) return false;
    for (const auto& c : Channels)
        if (c.Verdict == TVerdict::Overdue) return false;
    return true;
}

int TStatusReport::Failing() const {
    int n = 0;
    for (const auto& c : Channels)
        if (c.Verdict == TVerdict::Overdue || c.Verdict == TVerdict::Error) ++n;
    return n;
}

// Matching ignores ASCII case. Kinds that start with "produto" or "foto" go to Produtos, and any
// kind not listed falls to Cadastros.
TChannel ChannelOfHeldKind(const std::string& kind) {
    const std::string k = LowerAscii(kind);
    if (k == "pedido" || k == "televendas" || k == "venda") return TChannel::Pedidos;
    if (k == "delivery") return TChannel::Delivery;
    if (k.rfind("produto", 0) == 0 || k.rfind("foto", 0) == 0 || k == "enviaproduto" || k == "posproduto")
        return TChannel::Produtos;
    return TChannel::Cadastros;
}

// Every channel gets one kRecordsHeld entry starting at zero. If ListHeld throws, all four entries
// get -1 and the message, and the Prometheus output then leaves the held count out.
std::array<TPendingCount, 4> CountHeld() {
    std::array<TPendingCount, 4> out;
    for (TPendingCount& n : out) {
        n.Name = kRecordsHeld;
        n.Count = 0;
    }
    try {
        for (const THeldRecord& h : ListHeld()) ++out[ChannelIndex(ChannelOfHeldKind(h.Kind))].Count;
    } catch (const std::exception& e) {
        for (TPendingCount& n : out) {
            n.Count = -1;
            n.Error = e.what();
        }
    }
    return out;
}

// pending holds four empty lists when the ERP was not reached. Each channel's held-records entry
// is appended after its ERP counts, so it is always last in Pending.
TStatusReport BuildStatusReport(const TStatusInputs& in,
                                const std::array<std::vector<TPendingCount>, 4>& pending) {
    const std::array<TPendingCount, 4> held = CountHeld();
    TStatusReport r;
    r.Now = in.Now;
    r.SettingsError = in.SettingsError;
    if (std::string w = ConfigIniExposure(); !w.empty()) r.Warnings.push_back(std::move(w));
    if (const std::optional<TPosClockReading> pc = ReadPosClock()) {
        r.PosClockDifference = pc->Difference;
        r.PosClockMeasured = pc->Measured;
    }
    for (TChannel c : kChannels) {
        TChannelReport& cr = r.Channels[ChannelIndex(c)];
        cr.Channel = c;
        cr.Setting = in.Channels[ChannelIndex(c)];
        try {
            // A status file that fails to parse leaves the state empty and its message in
            // StateError, so one bad file does not stop the report.
            cr.State = LoadChannelState(c);
        } catch (const std::exception& e) {
            cr.StateError = e.what();
        }
        cr.Pending = pending[ChannelIndex(c)];
        cr.Pending.push_back(held[ChannelIndex(c)]);
        cr.Verdict = Judge(cr.Setting, cr.State, in);
        // Without settings nothing can be judged: a channel is then shown as its last run was.
        if (!in.SettingsError.empty())
            cr.Verdict = !cr.State.Last        ? TVerdict::Off
                         : cr.State.Last->Ok() ? TVerdict::Ok
                                               : TVerdict::Error;
    }
    return r;
}

// The ERP is contacted only when the settings were read, because the connection details come from
// them. Any exception while connecting or counting leaves every channel's ERP counts empty and its
// message in PendingError.
TStatusReport CollectStatus(const TStatusInputs& in) {
    std::array<std::vector<TPendingCount>, 4> pending;
    std::string pendingError;
    if (in.SettingsError.empty()) {
        try {
            const auto& conexao = SyncSettings().CONEXAO;
            auto con = TDBConnection::New();
            con->SetConfig(conexao.Base, conexao.Host, conexao.User, conexao.Pass, conexao.Port);
            con->SetCNPJ(conexao.Base);
            con->Connected(true);  // an ERP out of reach is one error, not one per count
            pending = CountPending(*con);
            con->Connected(false);
        } catch (const std::exception& e) {
            pendingError = e.what();
        }
    }
    TStatusReport r = BuildStatusReport(in, pending);
    r.PendingError = pendingError;
    return r;
}

// ---------------------------------------------------------------------------------------------
// Presentation

std::string LocalIsoText(TDateTime t) {
    // The offset follows the local rules at that moment, so a time under daylight saving carries
    // that offset. For example, an offset of -10800 s is written as "-03:00".
    const TDateParts p = DecodeDateTime(t);
    const long off = LocalOffset(p);
    char buf[16];
    const long a = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    return FormatDateTime("yyyy-mm-ddThh:nn:ss", t) + buf;
}

std::string AgeText(TDateTime then, TDateTime now) {
    // Seconds are whole and truncated. The bands are seconds below a minute, minutes below an
    // hour, hours below two days, then days. Examples: 7200 s gives "2 h ago", 200000 s gives "2
    // days ago", and -90 s gives "in 1 min".
    int64_t s = (ToMilliseconds(now) - ToMilliseconds(then)) / 1000;
    const bool future = s < 0;
    if (future) s = -s;
    std::string n;
    if (s < 60)
        n = std::to_string(s) + " s";
    else if (s < 3600)
        n = std::to_string(s / 60) + " min";
    else if (s < 2 * 86400)
        n = std::to_string(s / 3600) + " h";
    else
        n = std::to_string(s / 86400) + " days";
    return future ? "in " + n : n + " ago";
}

std::string WhenText(const std::optional<TDateTime>& t, TDateTime now) {
    if (!t) return "never";
    return FormatDateTime("yyyy-mm-dd hh:nn:ss", *t) + " (" + AgeText(*t, now) + ")";
}

std::vector<TStatusTable> StatusTables(const TStatusReport& r) {
    // All three tables are always produced. Only the pending table can get a row that belongs to
    // no channel.
    TStatusTable channels{
        "Channels", {"CHANNEL", "ON", "PERIOD", "LAST START", "LAST END", "LAST SUCCESS", "STATE"}, {}};
    TStatusTable steps{"Last run", {"CHANNEL", "STEP", "OUTCOME"}, {}};
    TStatusTable pending{"Pending", {"CHANNEL", "WAITING", "COUNT"}, {}};
    for (const auto& c : r.Channels) {
        const std::string name = ChannelName(c.Channel);
        const auto& last = c.State.Last;
        std::string state = VerdictName(c.Verdict);
        if (!c.StateError.empty()) state += " (status file: " + c.StateError + ")";
        // When the settings were not read, the switch and period columns show "?" because those
        // values are unknown.
        channels.Rows.push_back({name, r.SettingsError.empty() ? (c.Setting.SwitchedOn ? "yes" : "no") : "?",
                                 r.SettingsError.empty() ? std::to_string(c.Setting.Period) + " s" : "?",
                                 WhenText(last ? std::optional<TDateTime>(last->Start) : std::nullopt, r.Now),
                                 WhenText(last ? std::optional<TDateTime>(last->End) : std::nullopt, r.Now),
                                 WhenText(c.State.LastSuccess, r.Now), state});
        if (last) {
            // A run recorded with no steps still gets a row, so the table shows that the channel
            // ran.
            if (last->Steps.empty()) steps.Rows.push_back({name, "-", "no step switched on"});
            for (const auto& s : last->Steps) {
                steps.Rows.push_back({name, s.Step, OutcomeCell(s)});
                for (const auto& f : s.StockFailures)
                    steps.Rows.push_back({name, s.Step, "stock movement failed: " + f});
            }
        }
        for (const auto& p : c.Pending)
            pending.Rows.push_back(
                {name, p.Name, p.Error.empty() ? std::to_string(p.Count) : "? (" + p.Error + ")"});
    }
    std::vector<TStatusTable> out{channels, steps};
    // A failed ERP connection adds one row below the per-channel counts, which then contain only
    // the held records.
    if (!r.PendingError.empty()) pending.Rows.push_back({"-", "(not counted)", r.PendingError});
    out.push_back(pending);
    return out;
}

std::string PosClockText(const TStatusReport& r) {
    // Differences of two minutes or less are not reported. Example: -3725 s gives "1 h 2 min
    // behind".
    if (!r.PosClockDifference || std::llabs(*r.PosClockDifference) <= 120) return "";
    const int64_t d = *r.PosClockDifference;
    const int64_t a = std::llabs(d);
    const std::string quanto = a >= 3600
                                   ? std::to_string(a / 3600) + " h " + std::to_string(a % 3600 / 60) + " min"
                                   : std::to_string(a / 60) + " min " + std::to_string(a % 60) + " s";
    return "Pos Controle's clock is " + quanto + (d < 0 ? " behind" : " ahead of") +
           " this machine's (measured " + FormatDateTime("yyyy-mm-dd hh:nn:ss", r.PosClockMeasured) + ")";
}

std::string StatusText(const TStatusReport& r) {
    std::string out;
    for (const auto& w : r.Warnings) out += w + "\n\n";
    if (const std::string pc = PosClockText(r); !pc.empty()) out += pc + "\n\n";
    if (!r.SettingsError.empty()) out += "Settings not read: " + r.SettingsError + "\n\n";
    bool first = true;
    for (const auto& t : StatusTables(r)) {
        if (!first) out += "\n";
        first = false;
        // Each column is as wide as its widest header or cell, counted in display characters.
        // Every cell except the last in a row is padded to that width plus two spaces, so a width
        // of 7 pads "ok" with 7 spaces.
        std::vector<size_t> w(t.Header.size());
        for (size_t i = 0; i < t.Header.size(); ++i) w[i] = Width(t.Header[i]);
        for (const auto& row : t.Rows)
            for (size_t i = 0; i < row.size() && i < w.size(); ++i) w[i] = std::max(w[i], Width(row[i]));
        const auto line = [&](const std::vector<std::string>& cells) {
            std::string l;
            for (size_t i = 0; i < cells.size(); ++i) {
                l += cells[i];
                if (i + 1 < cells.size()) l += std::string(w[i] - Width(cells[i]) + 2, ' ');
            }
            out += l + "\n";
        };
        line(t.Header);
        // An empty table still prints its header, followed by "(none)".
        if (t.Rows.empty()) out += "(none)\n";
        for (const auto& row : t.Rows) line(row);
    }
    return out;
}

// A pending count that failed is written as null under pending, with its message under
// pendingErrors, so a reader can tell zero from unknown.
std::string StatusJson(const TStatusReport& r) {
    TJsonObject o;
    JsonPut(o, "now", LocalIsoText(r.Now));
    JsonPut(o, "healthy", r.Healthy());
    JsonPut(o, "failing", static_cast<int64_t>(r.Failing()));
    if (!r.SettingsError.empty()) JsonPut(o, "settingsError", r.SettingsError);
    if (!r.PendingError.empty()) JsonPut(o, "pendingError", r.PendingError);
    if (!r.Warnings.empty()) {
        TJsonArray warnings;
        for (const auto& w : r.Warnings) warnings.push_back(TJsonValue(w));
        JsonPut(o, "warnings", std::move(warnings));
    }
    if (r.PosClockDifference) {
        TJsonObject pc;
        JsonPut(pc, "difference", *r.PosClockDifference);
        JsonPut(pc, "measured", LocalIsoText(r.PosClockMeasured));
        JsonPut(pc, "overTwoMinutes", std::llabs(*r.PosClockDifference) > 120);
        JsonPut(o, "posClock", std::move(pc));
    }
    TJsonObject channels;
    for (const auto& c : r.Channels) {
        TJsonObject co;
        JsonPut(co, "name", ChannelName(c.Channel));
        if (r.SettingsError.empty()) {
            JsonPut(co, "switchedOn", c.Setting.SwitchedOn);
            JsonPut(co, "period", static_cast<int64_t>(c.Setting.Period));
        }
        JsonPut(co, "state", VerdictName(c.Verdict));
        if (!c.StateError.empty()) JsonPut(co, "stateError", c.StateError);
        const auto& last = c.State.Last;
        JsonPut(co, "lastStart", TimeValue(last ? std::optional<TDateTime>(last->Start) : std::nullopt));
        JsonPut(co, "lastEnd", TimeValue(last ? std::optional<TDateTime>(last->End) : std::nullopt));
        JsonPut(co, "lastSuccess", TimeValue(c.State.LastSuccess));
        JsonPut(co, "steps", last ? StepsJson(last->Steps) : TJsonArray());
        // the stock movements that failed in the last run, whichever step wrote them
        int64_t falhasEstoque = 0;
        if (last)
            for (const auto& s : last->Steps) falhasEstoque += static_cast<int64_t>(s.StockFailures.size());
        JsonPut(co, "stockFailures", falhasEstoque);
        TJsonObject counts, errors;
        for (const auto& p : c.Pending) {
            if (p.Error.empty())
                JsonPut(counts, p.Name, p.Count);
            else {
                JsonPut(counts, p.Name, nullptr);
                JsonPut(errors, p.Name, p.Error);
            }
        }
        JsonPut(co, "pending", std::move(counts));
        if (!errors.empty()) JsonPut(co, "pendingErrors", std::move(errors));
        JsonPut(channels, ChannelKey(c.Channel), std::move(co));
    }
    JsonPut(o, "channels", std::move(channels));
    return JsonToString(o) + "\n";
}

// Reads the broken-down time as local time, lets mktime decide daylight saving, and returns the
// result as seconds since the Unix epoch.
int64_t UnixTime(TDateTime local) {
    const TDateParts p = DecodeDateTime(local);
    std::tm tm{};
    tm.tm_year = p.Year - 1900;
    tm.tm_mon = p.Month - 1;
    tm.tm_mday = p.Day;
    tm.tm_hour = p.Hour;
    tm.tm_min = p.Minute;
    tm.tm_sec = p.Second;
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm));
}

namespace {

// A label value: backslash, double quote and line feed escaped.
std::string LabelValue(const std::string& v) {
    std::string out;
    for (char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// One metric family: its HELP and TYPE lines, then its samples.
class TFamily {
public:
    // The HELP and TYPE lines are written as soon as the family is constructed, so a family is
    // announced even when it gets no samples. Samples are then appended to the same string in call
    // order.
    TFamily(std::string& out, const char* name, const char* help) : FOut(out), FName(name) {
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n";
    }
    // Labels are written in the order given, as in name{channel="pedidos",state="ok"} 1.
    void Sample(const std::vector<std::pair<const char*, std::string>>& labels, int64_t value) {
        FOut += FName;
        if (!labels.empty()) {
            FOut += "{";
            for (size_t i = 0; i < labels.size(); ++i)
                FOut +=
                    std::string(i ? "," : "") + labels[i].first + "=\"" + LabelValue(labels[i].second) + "\"";
            FOut += "}";
        }
        FOut += " " + std::to_string(value) + "\n";
    }

private:
    // This is a reference to the caller's output string, so a family must not outlive that string.
    std::string& FOut;
    std::string FName;
};

}  // namespace

namespace {

// The stock movements that failed on the report's day: the error lines the stock posting writes to
// the day's log for a movement it could not record ("Erro ao inserir na tabela mov_produto - ")
// and for a composite product's components it could not move ("Erro ao alterar estoques dos
// produtos compostos - "). None when the day has no log; nullopt when the log cannot be read.
std::optional<int64_t> StockMovementsFailedOn(TDateTime day) {
    // The log name uses the report's day, so the count starts again from the new day's log each
    // day.
    const std::filesystem::path log =
        HomeDir() / "Log" / ("Erro_" + FormatDateTime("dd-mm-yyyy", day) + ".txt");
    std::error_code ec;
    if (!std::filesystem::exists(log, ec)) return 0;
    std::string text;
    if (!TryReadWholeFile(log, text)) return std::nullopt;
    int64_t n = 0;
    for (const std::string_view prefix :
         {std::string_view(" - Erro ao inserir na tabela mov_produto - "),
          std::string_view(" - Erro ao alterar estoques dos produtos compostos - ")})
        for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
            // At the start of a line: after the line's time stamp "dd/mm/yyyy hh:nn:ss".
            const size_t start = text.rfind('\n', at);
            // A match counts only when it begins exactly 19 characters after the start of its
            // line. The same phrase anywhere else in a line is ignored. With no newline before the
            // match, the line starts at offset 0.
            if (at - (start == std::string::npos ? 0 : start + 1) == 19) ++n;
        }
    return n;
}

}  // namespace

// Families are written in a fixed order. Per-channel families leave out channels whose value is
// unknown, and the switch and period families are left out entirely when the settings were not
// read.
std::string StatusPrometheus(const TStatusReport& r) {
    std::string out;
    const bool settings = r.SettingsError.empty();
    TFamily(out, "quorvel_settings_read", "Whether the settings (config.ini and PARAMETROS) could be read.")
        .Sample({}, settings ? 1 : 0);
    TFamily(out, "quorvel_healthy",
            "Whether every switched-on channel succeeded within three of its periods.")
        .Sample({}, r.Healthy() ? 1 : 0);
    TFamily(out, "quorvel_pending_counted", "Whether the ERP could be reached to count the rows waiting.")
        .Sample({}, settings && r.PendingError.empty() ? 1 : 0);
    TFamily(out, "quorvel_config_exposed", "Whether ini/config.ini can be read or written by every user.")
        .Sample({}, r.Warnings.empty() ? 0 : 1);
    if (r.PosClockDifference)
        TFamily(out, "quorvel_pos_clock_difference_seconds",
                "Pos Controle's clock less this machine's, from the Date header of the last sales request.")
            .Sample({}, *r.PosClockDifference);
    // A log that is present but unreadable produces no metric, while a missing log gives 0.
    if (const std::optional<int64_t> failed = StockMovementsFailedOn(r.Now))
        TFamily(out, "quorvel_stock_movements_failed_today",
                "Stock movements of sales and telesales that could not be recorded today (error lines of the "
                "day's log).")
            .Sample({}, *failed);

    // value returns nullopt for a channel that should get no sample, but the family's header is
    // still written.
    const auto perChannel = [&](const char* name, const char* help, auto value) {
        TFamily f(out, name, help);
        for (const auto& c : r.Channels)
            if (const std::optional<int64_t> v = value(c)) f.Sample({{"channel", ChannelKey(c.Channel)}}, *v);
    };
    using TOpt = std::optional<int64_t>;
    if (settings) {
        perChannel("quorvel_channel_switched_on", "Whether the channel is switched on today.",
                   [](const TChannelReport& c) -> TOpt { return c.Setting.SwitchedOn ? 1 : 0; });
        perChannel("quorvel_channel_period_seconds", "The channel's period.",
                   [](const TChannelReport& c) -> TOpt { return c.Setting.Period; });
    }
    perChannel("quorvel_channel_last_run_start_timestamp_seconds",
               "When the channel's last run started (Unix time).", [](const TChannelReport& c) -> TOpt {
                   if (!c.State.Last) return std::nullopt;
                   return UnixTime(c.State.Last->Start);
               });
    perChannel("quorvel_channel_last_run_end_timestamp_seconds",
               "When the channel's last run ended (Unix time).", [](const TChannelReport& c) -> TOpt {
                   if (!c.State.Last) return std::nullopt;
                   return UnixTime(c.State.Last->End);
               });
    perChannel("quorvel_channel_last_success_timestamp_seconds",
               "When a run of the channel last ended with every step successful (Unix time).",
               [](const TChannelReport& c) -> TOpt {
                   if (!c.State.LastSuccess) return std::nullopt;
                   return UnixTime(*c.State.LastSuccess);
               });
    perChannel("quorvel_channel_last_run_ok",
               "Whether the channel's last run ended with every step successful.",
               [](const TChannelReport& c) -> TOpt {
                   if (!c.State.Last) return std::nullopt;
                   return c.State.Last->Ok() ? 1 : 0;
               });
    perChannel("quorvel_channel_last_run_failed_steps", "The steps of the channel's last run that failed.",
               [](const TChannelReport& c) -> TOpt {
                   if (!c.State.Last) return std::nullopt;
                   int64_t n = 0;
                   for (const auto& st : c.State.Last->Steps)
                       if (st.Result == TStepResult::Failed) ++n;
                   return n;
               });
    {
        TFamily f(out, "quorvel_channel_state",
                  "The channel's state: 1 for the one it is in (off, waiting, ok, error, overdue), 0 for the "
                  "others.");
        // Each channel gets five samples, exactly one of them 1, so each state can be queried on
        // its own.
        for (const auto& c : r.Channels)
            for (TVerdict v :
                 {TVerdict::Off, TVerdict::Waiting, TVerdict::Ok, TVerdict::Error, TVerdict::Overdue})
                f.Sample({{"channel", ChannelKey(c.Channel)}, {"state", VerdictName(v)}},
                         c.Verdict == v ? 1 : 0);
    }
    {
        TFamily f(out, "quorvel_channel_pending", "Rows waiting in the ERP for a step of the channel.");
        for (const auto& c : r.Channels)
            for (const auto& p : c.Pending)
                if (p.Name != kRecordsHeld && p.Error.empty() && p.Count >= 0)
                    f.Sample({{"channel", ChannelKey(c.Channel)}, {"waiting", p.Name}}, p.Count);
    }
    perChannel("quorvel_channel_held_records", "Records held after failing run after run (state/held.json).",
               [](const TChannelReport& c) -> TOpt {
                   // Returns the channel's held-records entry. When ListHeld failed, that entry's
                   // count is -1 and the channel gets no sample.
                   for (const auto& p : c.Pending)
                       if (p.Name == kRecordsHeld && p.Error.empty() && p.Count >= 0) return p.Count;
                   return std::nullopt;
               });
    return out;
}

}  // namespace qv
