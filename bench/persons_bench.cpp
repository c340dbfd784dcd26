// Persons, both directions, through the registration worker against peer-sim on loopback and the
// test server (schema from tests/fixtures/erp.sql: bare names, as the ERP has them).
//
// Download, the whole path a user waits for: from the request to the simulated web service to
// the last committed row (the step's memo lines " - Recebe Pessoa" to " - Fim Recebe Pessoa":
// the request, the reply arriving over the socket, reading it into records, keeping them in the
// inbox, writing and committing every batch), for 2,000, 20,000 and 200,000 new persons. Each
// round also shows the step's two phases by its memo lines: the reply received, read into records
// and kept in the inbox (the records are read as the reply's bytes arrive), then the rows
// written. Before the rounds of each size, the speed of reading that
// reply's list into records alone (see ReadingSpeed). Each download runs in a
// process of its own (this program started again with --download), so its peak memory (the
// kernel's high-water mark of resident memory, ru_maxrss) is its own; the reply is served by
// peer-sim in this process. Paired with each download, in the same round, a bare COPY of the
// same rows into the same emptied table (from text prepared beforehand, one COPY, one commit).
// Printed per size: both times, time per row, the ratio of the rates, the download's peak memory
// against the reply's size. Left out: starting the child process and its first connection to
// the server before the step, preparing the reply and the COPY text, and emptying the table
// (TRUNCATE and CHECKPOINT) between runs. The rows both write are checked to be the same.
//
// Upload: 2,000 flagged persons with receivables and prices, sent 50 a run, in paired rounds:
// one run of the registration worker (the whole step: selection, details, the request to
// peer-sim, the write-back in one statement, on the run's one session), and the same step in its
// earlier form replayed beside it (a new session for the step with its settings round trip, the
// same selection and detail statements and request, then one write-back statement per confirmed
// person). Each side's server round trips per run and its time per run; the worker's time also
// holds starting its thread and the window's reporting, which the replay leaves out.
//
//   persons_bench [SIZES...] [upload]    e.g. persons_bench 2000 20000, or persons_bench upload
#include <libpq-fe.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PeerSim.h"
#include "app/FrmQuorvel.h"
#include "app/SyncSettings.h"
#include "client/thread/UThreadEnviaCadastro.h"
#include "records/Pessoa.h"
#include "shared/AppConfig.h"
#include "shared/ChangeFlags.h"
#include "shared/DataSetJson.h"
#include "shared/JsonStreamParser.h"
#include "shared/RecordJson.h"
#include "shared/RecordJsonStream.h"
#include "shared/SiteRequest.h"
#include "shared/TextUtil.h"
#include "support/TestSupport.h"

using namespace qv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kUpload = 2000;
const std::string kKey = "K9x2Lm4Pq7";
const std::string kCnpj = "12345678000199";

// Records the arrival time of each memo line.
class TimedView : public TNullQuorvelView {
public:
    void AppendLine(TChannel, const std::string& line) override {
        std::lock_guard<std::mutex> l(M);
        Lines.push_back({line.substr(11), Clock::now()});
    }

    Clock::time_point At(const std::string& prefix) const {
        for (const auto& l : Lines)
            if (StartsWith(l.first, prefix)) return l.second;
        std::fprintf(stderr, "memo line '%s' not found\n", prefix.c_str());
        std::exit(1);
    }
    std::mutex M;
    std::vector<std::pair<std::string, Clock::time_point>> Lines;
};

double Secs(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The declared length of each character column of PESSOA (0: unlimited).
std::map<std::string, int> ColumnLengths(const qvtest::TestDatabase& db) {
    std::map<std::string, int> out;
    const std::string all = db.Scalar(
        "SELECT string_agg(upper(column_name) || '=' || coalesce(character_maximum_length, 0), ',') "
        "FROM information_schema.columns WHERE table_name = 'pessoa' AND data_type LIKE 'char%'");
    size_t pos = 0;
    while (pos < all.size()) {
        size_t comma = all.find(',', pos);
        if (comma == std::string::npos) comma = all.size();
        const std::string item = all.substr(pos, comma - pos);
        const size_t eq = item.find('=');
        out[item.substr(0, eq)] = std::stoi(item.substr(eq + 1));
        pos = comma + 1;
    }
    return out;
}

// A person with every data field filled, texts as long as their columns allow (up to 40).
TPessoa MakePerson(int i, const std::map<std::string, int>& lengths) {
    TPessoa p;
    const TRecordInfo& info = TPessoa::RecordInfo();
    const int first = info.FindByName("FNome"), last = info.FindByName("FGrelvona_mob");
    for (int k = first; k <= last; ++k) {
        const TRecordField& f = info.Field(static_cast<size_t>(k));
        void* v = f.Ptr(&p);
        switch (f.Type) {
            case TRecordFieldType::Integer:
                *static_cast<int32_t*>(v) = (i * 7 + k) % 10000;
                break;
            case TRecordFieldType::Real:
                *static_cast<double*>(v) = ((i + k) % 10000) * 0.25;
                break;
            case TRecordFieldType::Date:
                *static_cast<TDateTime*>(v) = EncodeDate(1950 + i % 70, 1 + k % 12, 1 + i % 28);
                break;
            case TRecordFieldType::DateTime:
                *static_cast<TDateTime*>(v) =
                    EncodeDateTime(2024, 1 + i % 12, 1 + k % 28, i % 24, k % 60, 7, 250);
                break;
            case TRecordFieldType::Time:
                *static_cast<TDateTime*>(v) = EncodeTime(i % 24, k % 60, 30, 0);
                break;
            case TRecordFieldType::String: {
                const auto it = lengths.find(f.Column);
                const int len = it == lengths.end() || it->second == 0 ? 40 : std::min(it->second, 40);
                std::string s = len == 1 ? std::string(i % 2 ? "S" : "N")
                                         : f.Column.substr(0, 12) + " " + std::to_string(i) + " São Paulo";
                if (SameText(f.Column, "certificado")) s = "Certificação digital A1 " + std::to_string(i);
                // cut at a character boundary within the column's length
                std::u32string cps = Utf8ToUtf32(s);
                if (static_cast<int>(cps.size()) > len) cps.resize(static_cast<size_t>(len));
                *static_cast<std::string*>(v) = Utf32ToUtf8(cps);
                break;
            }
            default:
                break;
        }
    }
    p.SetId(100000 + i);
    p.SetInsert("S");
    p.SetUpdate("N");
    p.SetFilial("001");
    return p;
}

void AppendCopyText(std::string& out, std::string_view s) {
    for (char c : s) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
}

std::string CopyColumns() {
    const TRecordInfo& info = TPessoa::RecordInfo();
    const int first = info.FindByName("FNome"), last = info.FindByName("FGrelvona_mob");
    std::string columns;
    for (int k = first; k <= last; ++k) columns += info.Field(static_cast<size_t>(k)).Column + ",";
    return columns + "UPDATE,INSERT,ID_SERVIDOR,FILIAL";
}

// The COPY text of one person: the values the download writes.
void AppendCopyRow(std::string& out, const TPessoa& p) {
    const TRecordInfo& info = TPessoa::RecordInfo();
    const int first = info.FindByName("FNome"), last = info.FindByName("FGrelvona_mob");
    char buf[40];
    for (int k = first; k <= last; ++k) {
        const TRecordField& f = info.Field(static_cast<size_t>(k));
        const void* v = f.Ptr(&p);
        switch (f.Type) {
            case TRecordFieldType::Integer:
                out += std::to_string(*static_cast<const int32_t*>(v));
                break;
            case TRecordFieldType::Real: {
                const auto r = std::to_chars(buf, buf + sizeof buf, *static_cast<const double*>(v));
                out.append(buf, r.ptr);
                break;
            }
            case TRecordFieldType::Date:
                out += FormatDateTime("yyyy-mm-dd", *static_cast<const TDateTime*>(v));
                break;
            case TRecordFieldType::DateTime:
                out += FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", *static_cast<const TDateTime*>(v));
                break;
            case TRecordFieldType::Time:
                out += FormatDateTime("hh:nn:ss.zzz", *static_cast<const TDateTime*>(v));
                break;
            case TRecordFieldType::String:
                if (SameText(f.Column, "certificado")) {
                    out += "\\\\x";
                    for (unsigned char c : Utf8ToCp1252(*static_cast<const std::string*>(v))) {
                        out += "0123456789abcdef"[c >> 4];
                        out += "0123456789abcdef"[c & 15];
                    }
                } else {
                    AppendCopyText(out, *static_cast<const std::string*>(v));
                }
                break;
            default:
                break;
        }
        out += '\t';
    }
    out += "N\tN\t" + std::to_string(p.Id()) + "\t" + p.Filial() + "\n";
}

PGconn* Connect(const std::string& dbName) {
    const std::string conninfo = "host=127.0.0.1 port=5432 user=postgres password=280946 dbname=" + dbName;
    PGconn* c = PQconnectdb(conninfo.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
        std::fprintf(stderr, "%s", PQerrorMessage(c));
        std::exit(1);
    }
    return c;
}

// One COPY of the prepared rows and its commit; the connection is made before the clock starts.
double BareCopy(const qvtest::TestDatabase& db, const std::string& data) {
    PGconn* c = Connect(db.Name());
    const std::string sql = "COPY PESSOA (" + CopyColumns() + ") FROM STDIN";
    const auto t0 = Clock::now();
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_COPY_IN) {
        std::fprintf(stderr, "COPY: %s", PQerrorMessage(c));
        std::exit(1);
    }
    PQclear(r);
    for (size_t at = 0; at < data.size(); at += 1 << 20)
        PQputCopyData(c, data.data() + at, static_cast<int>(std::min<size_t>(1 << 20, data.size() - at)));
    PQputCopyEnd(c, nullptr);
    r = PQgetResult(c);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
        std::fprintf(stderr, "COPY: %s", PQresultErrorMessage(r));
        std::exit(1);
    }
    PQclear(r);
    while ((r = PQgetResult(c))) PQclear(r);
    const double s = Secs(Clock::now() - t0);
    PQfinish(c);
    return s;
}

void Settings(const std::string& dbName, const std::string& host, const std::string& port, bool envia,
              bool recebe) {
    TSyncSettings s;
    s.CONEXAO.Base = dbName;
    s.SITE_RDW_HOST = host;
    s.SITE_RDW_PORT = port;
    s.SITE_RDW_BASE = kCnpj;
    s.SITE_SINC_ENV_PESSOA = envia;
    s.SITE_SINC_REC_PESSOA = recebe;
    SetSyncSettings(s);
}

void Reset(const qvtest::TestDatabase& db) {
    db.Exec("TRUNCATE PESSOA RESTART IDENTITY; CHECKPOINT;");
}

// A digest of every row, in ID order: the download and the bare COPY must leave the same table.
std::string TableDigest(const qvtest::TestDatabase& db) {
    return db.Scalar("SELECT md5(string_agg(md5(t::text), '' ORDER BY id)) || ' ' || count(*) FROM PESSOA t");
}

// ---- the child: one download ----------------------------------------------------------------

int RunDownload(const std::string& dbName, const std::string& port) {
    qvtest::TempHome home;
    TAppConfig cfg;
    cfg.WebServiceKey = kKey;
    cfg.HttpTimeout = 3600;
    // A reply of 200,000 persons is some 580 MB, over the default limit of a reply read.
    cfg.HttpMaxReply = 4096;
    SetAppConfig(cfg);
    Settings(dbName, "127.0.0.1", port, false, true);
    TimedView view;
    {
        TfrmQuorvel frm(&view);
        TThreadEnviaCadastro::Create(false, &frm);
        frm.WaitChannelIdle(TChannel::Cadastros);
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    for (const auto& l : view.Lines)
        if (StartsWith(l.first, "Fim Recebe Pessoa")) {
            std::printf("seconds=%.6f peak_kb=%ld reply=%.6f reading=%.6f writing=%.6f\n",
                        Secs(view.At("Fim Recebe Pessoa") - view.At("Recebe Pessoa")), ru.ru_maxrss,
                        Secs(view.At("Retorno Recebe Pessoa") - view.At("Recebe Pessoa")),
                        Secs(view.At("Qtd Recebe Pessoa") - view.At("Retorno Recebe Pessoa")),
                        Secs(view.At("Fim Recebe Pessoa") - view.At("Qtd Recebe Pessoa")));
            return 0;
        }
    std::fprintf(stderr, "the download did not end:\n");
    for (const auto& l : view.Lines) std::fprintf(stderr, "  %s\n", l.first.c_str());
    return 1;
}

struct TDownloadRun {
    double Seconds = 0;
    long PeakKb = 0;
    // the step's phases by its memo lines: the request and reply (" - Recebe Pessoa" to " - Retorno
    // Recebe Pessoa"), reading the list (to " - Qtd Recebe Pessoa"), keeping and writing it (to
    // " - Fim Recebe Pessoa")
    double Reply = 0, Reading = 0, Writing = 0;
};

TDownloadRun SpawnDownload(const std::string& dbName, int port) {
    const std::string cmd =
        "/proc/" + std::to_string(getpid()) + "/exe --download " + dbName + " " + std::to_string(port);
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) {
        std::perror("popen");
        std::exit(1);
    }
    char line[256] = {0};
    TDownloadRun r;
    bool got = false;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "seconds=%lf peak_kb=%ld reply=%lf reading=%lf writing=%lf", &r.Seconds,
                        &r.PeakKb, &r.Reply, &r.Reading, &r.Writing) == 5)
            got = true;
    const int status = pclose(f);
    if (!got || status != 0) {
        std::fprintf(stderr, "the download process failed\n");
        std::exit(1);
    }
    return r;
}

// ---- the driver -----------------------------------------------------------------------------

// Reading the reply's list into records as the download reads it (16 KiB pieces as libcurl hands
// them over, numbers as the toolkit writes them, each person read into one reused record and
// handed on as soon as it ends), against Boost.JSON's bare parse of the same text into a tree
// (up to 20,000 persons: the tree of a larger reply takes several times its size), best of five
// each, in this process (the server's own work after a round shares the machine). Leaves out the transfer and
// what the download does with each record.
void ReadingSpeed(const std::string& list, int persons) {
    struct Counter : TRecordSink {
        size_t N = 0;
        void Add(void*) override { ++N; }
    };
    const double mb = list.size() / 1048576.0;
    double best = 1e9;
    size_t read = 0;
    for (int run = 0; run < 5; ++run) {
        const auto t0 = Clock::now();
        TRecordListStream<TPessoa> reader([] { return std::make_unique<Counter>(); });
        TJsonWrittenNumbers numbers(reader);
        TJsonStreamParser parser(numbers);
        for (size_t at = 0; at < list.size(); at += 16384)
            parser.Write(list.data() + at, std::min<size_t>(16384, list.size() - at));
        parser.Finish();
        read = reader.Count();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    if (read != static_cast<size_t>(persons)) {
        std::fprintf(stderr, "read %zu persons of %d\n", read, persons);
        std::exit(1);
    }
    std::printf("  %7d persons, reading the reply's %.1f MB into records: %7.1f MB/s", persons, mb,
                mb / best);
    if (persons <= 20000) {
        double bestParse = 1e9;
        for (int run = 0; run < 5; ++run) {
            const auto t0 = Clock::now();
            boost::json::value v = boost::json::parse(list);
            bestParse = std::min(bestParse, std::chrono::duration<double>(Clock::now() - t0).count());
        }
        std::printf(" (Boost.JSON's bare parse into a tree: %.1f MB/s)", mb / bestParse);
    }
    std::printf("\n");
    std::fflush(stdout);
}

void Download(const qvtest::TestDatabase& db, peersim::TPeerSim& sim, int persons, int rounds) {
    const auto lengths = ColumnLengths(db);
    std::string json = R"({"ownsObjects":true,"listHelper":[)";
    std::string copy;
    for (int i = 1; i <= persons; ++i) {
        const TPessoa p = MakePerson(i, lengths);
        if (i > 1) json += ',';
        AppendRecordJson(json, TPessoa::RecordInfo(), &p);
        AppendCopyRow(copy, p);
    }
    json += "]}";
    const std::string reply = R"({"success":true,"data":)" + json + "}";
    const double replyMb = reply.size() / 1048576.0;
    ReadingSpeed(json, persons);
    json.clear();
    json.shrink_to_fit();

    std::vector<double> download, bare, ratio;
    long peakKb = 0;
    std::string digestDownload, digestCopy;
    for (int round = 0; round < rounds; ++round) {
        Reset(db);
        sim.QueueReply("RecebePessoa", 200, reply);
        const TDownloadRun d = SpawnDownload(db.Name(), sim.WebPort());
        if (round == 0) digestDownload = TableDigest(db);
        Reset(db);
        const double c = BareCopy(db, copy);
        if (round == 0) digestCopy = TableDigest(db);
        download.push_back(d.Seconds);
        bare.push_back(c);
        ratio.push_back(c / d.Seconds);
        peakKb = std::max(peakKb, d.PeakKb);
        std::printf(
            "    round %d: download %.3f s (reply received, read and kept %.3f, rows written %.3f), bare "
            "COPY %.3f s, "
            "%.1f%% of COPY's rate, peak %.0f MB\n",
            round + 1, d.Seconds, d.Reply + d.Reading, d.Writing, c, 100.0 * c / d.Seconds,
            d.PeakKb / 1024.0);
        std::fflush(stdout);
    }
    const double peakMb = peakKb / 1024.0;
    std::printf(
        "  %7d persons, reply %7.1f MB: download %8.3f s (%6.1f us/row), bare COPY %8.3f s (%6.1f us/row), "
        "rate %5.1f%% of COPY's (median of %d), peak %7.1f MB (%.1f x reply; goal 1.5 x reply + 50 MB = "
        "%.0f MB)%s\n",
        persons, replyMb, Median(download), 1e6 * Median(download) / persons, Median(bare),
        1e6 * Median(bare) / persons, 100.0 * Median(ratio), rounds, peakMb, peakMb / replyMb,
        1.5 * replyMb + 50, digestDownload == digestCopy ? "" : "  ROWS DIFFER");
    std::fflush(stdout);
    if (digestDownload != digestCopy) std::exit(1);
}

// The person upload as it was before one session served the whole run and a batch's write-back
// became one statement: the step opened a session of its own (connection and settings), ran the
// same selection, detail statements and request, and wrote back each confirmed person alone.
// Returns the server round trips it made.
uint64_t OldFormUpload(const qvtest::TestDatabase& db, const peersim::TPeerSim& sim) {
    auto con = db.Connect();
    con->Connected(true);
    auto q = con->GetQruery();
    // the settings round trip
    q->SetSQL(
        "SELECT set_config('DateStyle', 'ISO, YMD', false), set_config('IntervalStyle', 'postgres', false)");
    q->Open();
    auto d = con->GetQruery();
    q->SetSQL("SELECT * FROM PESSOA WHERE ID > 0 AND " QV_FLAGS_PENDING " ORDER BY ID LIMIT 50");
    q->Open();
    std::string ids = "{";
    for (; !q->Eof(); q->Next())
        ids += (ids.size() > 1 ? "," : "") + std::to_string(q->FieldByName("id").AsInteger());
    ids += "}";
    std::map<int32_t, TJsonArray> resumo;
    d->SetSQL(
        "SELECT r.NUMERO,r.DT_VENCIMENTO,r.TOTAL,p.ID_PESSOA FROM unnest(:IDS::integer[]) AS p(ID_PESSOA) "
        "CROSS JOIN LATERAL (SELECT NUMERO,DT_VENCIMENTO,TOTAL FROM CONTAS_RECEBER WHERE "
        "ID_PESSOA=p.ID_PESSOA "
        "AND CANCELADA='N' AND RECEBIDA='N' OFFSET 0) AS r");
    d->ParamByName("IDS").AsString(ids);
    d->Open();
    for (; !d->Eof(); d->Next()) {
        TJsonObject row = DataSetAsJsonObject(*d);
        row.erase("id_pessoa");
        resumo[static_cast<int32_t>(d->FieldByName("ID_PESSOA").AsInteger())].emplace_back(std::move(row));
    }
    std::map<int32_t, std::vector<TPessoaPreco>> precos;
    d->SetSQL("SELECT * FROM PESSOA_PRECO WHERE ID_PESSOA = ANY(:IDS::integer[]) ORDER BY ID_PESSOA, ID");
    d->ParamByName("IDS").AsString(ids);
    d->Open();
    for (; !d->Eof(); d->Next()) {
        TPessoaPreco preco;
        preco.SetId(static_cast<int32_t>(d->FieldByName("ID").AsInteger()));
        preco.SetIdPessoa(static_cast<int32_t>(d->FieldByName("ID_PESSOA").AsInteger()));
        preco.SetIdProduto(static_cast<int32_t>(d->FieldByName("ID_PRODUTO").AsInteger()));
        preco.SetPreco(d->FieldByName("PRECO").AsFloat());
        precos[preco.IdPessoa()].push_back(preco);
    }
    TObjectList<TPessoa> lista;
    for (q->First(); !q->Eof(); q->Next()) {
        TPessoa& p = lista.Add();
        FillFromQuery(p, *q);
        const auto r = resumo.find(p.Id());
        p.SetResumoFinanceiro(r == resumo.end() ? "[]" : JsonToString(r->second));
        if (const auto pr = precos.find(p.Id()); pr != precos.end())
            for (const TPessoaPreco& preco : pr->second) p.AdicionarPessoaPreco(preco);
    }
    const TSiteReply reply = SiteRequest(TSiteAddress{sim.WebHost(), sim.WebPortText()}, ObjectToJson(lista),
                                         kCnpj, "EnviaPessoa");
    const auto retorno = JsonToList<TPessoa>(reply.result);
    if (retorno) {
        q->SetSQL("UPDATE PESSOA SET\n" QV_FLAGS_SENT ",ID_SERVIDOR=:ID_SERVIDOR\nWHERE ID=:ID");
        for (const TPessoa& p : *retorno) {
            q->ParamByName("ID_SERVIDOR").AsInteger(p.IdServidor());
            q->ParamByName("ID").AsInteger(p.Id());
            q->ExecSQL();
        }
    }
    return con->RoundTrips();
}

void Upload(const qvtest::TestDatabase& db, peersim::TPeerSim& sim) {
    // Upload: 2,000 flagged persons, two open receivables and one price each.
    Reset(db);
    db.Exec(
        "TRUNCATE CONTAS_RECEBER, PESSOA_PRECO;"
        "INSERT INTO PESSOA (ID, NOME, CEL1, CIDADE, DT_NASCIMENTO, LIMITE_CREDITO, INSERT, UPDATE, FILIAL) "
        "SELECT g, 'Pessoa ' || g, '11 9' || g, 'São Paulo', DATE '1980-01-01' + g, g * 1.5, 'S', 'N', '001' "
        "FROM generate_series(1, " +
        std::to_string(kUpload) +
        ") g;"
        "INSERT INTO CONTAS_RECEBER (ID_PESSOA, NUMERO, DT_VENCIMENTO, TOTAL, CANCELADA, RECEBIDA) "
        "SELECT g % " +
        std::to_string(kUpload) +
        " + 1, 'T-' || g, DATE '2025-04-01' + g % 90, g * 0.75, "
        "CASE WHEN g % 5 = 0 THEN 'S' ELSE 'N' END, 'N' FROM generate_series(1, " +
        std::to_string(kUpload * 3) +
        ") g;"
        "INSERT INTO PESSOA_PRECO (ID_PESSOA, ID_PRODUTO, PRECO) SELECT g, 100 + g % 50, g * 0.1 "
        "FROM generate_series(1, " +
        std::to_string(kUpload) + ") g; ANALYZE;");
    Settings(db.Name(), sim.WebHost(), sim.WebPortText(), true, false);
    sim.ClearRequests();
    std::vector<uint64_t> trips, oldTrips;
    double secs = 0, oldSecs = 0;
    for (int round = 0; round < kUpload / 100; ++round) {
        // the two sides take turns at going first
        for (int side = 0; side < 2; ++side) {
            const bool worker = (side == 0) == (round % 2 == 0);
            const auto t0 = Clock::now();
            if (worker) {
                TimedView view;
                IDBConnectionPtr con;
                {
                    TfrmQuorvel frm(&view);
                    con = TThreadEnviaCadastro::Create(false, &frm)->FDBCon;
                    frm.WaitChannelIdle(TChannel::Cadastros);
                }
                secs += Secs(Clock::now() - t0);
                trips.push_back(con->RoundTrips());
            } else {
                oldTrips.push_back(OldFormUpload(db, sim));
                oldSecs += Secs(Clock::now() - t0);
            }
        }
    }
    const std::string left = db.Scalar("SELECT count(*) FROM PESSOA WHERE INSERT = 'S' OR UPDATE = 'S'");
    auto range = [](const std::vector<uint64_t>& v) {
        return std::to_string(*std::min_element(v.begin(), v.end())) + ".." +
               std::to_string(*std::max_element(v.begin(), v.end()));
    };
    std::printf("Upload of %d flagged persons, 50 a run, %zu paired rounds: %s left flagged, %zu requests\n",
                kUpload, trips.size(), left.c_str(), sim.RequestCount("EnviaPessoa"));
    std::printf("  server round trips per run      : worker %s, earlier form %s\n", range(trips).c_str(),
                range(oldTrips).c_str());
    std::printf(
        "    worker: connection 1, selection 1, receivables 1, prices 1, write-back 1\n"
        "    earlier form: connection 1, settings 1, selection 1, receivables 1, prices 1, one write-back "
        "per confirmed person\n");
    std::printf("  time per run                    : worker %.2f ms, earlier form %.2f ms, ratio %.2f\n",
                1000 * secs / trips.size(), 1000 * oldSecs / oldTrips.size(), oldSecs / secs);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--download") == 0) return RunDownload(argv[2], argv[3]);
    std::vector<int> sizes;
    bool upload = argc == 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "upload") == 0) {
            upload = true;
            continue;
        }
        const int n = std::atoi(argv[i]);
        if (n <= 0) {
            std::fprintf(stderr, "usage: persons_bench [SIZES...] [upload]\n");
            return 2;
        }
        sizes.push_back(n);
    }
    if (argc == 1) sizes = {2000, 20000, 200000};
    qvtest::TempHome home;
    TAppConfig cfg;
    cfg.WebServiceKey = kKey;
    SetAppConfig(cfg);
    peersim::TPeerSim sim({.WebServiceKey = kKey, .CompanyId = kCnpj, .RecordReplies = false});
    sim.Start();
    qvtest::TestDatabase db;
    if (!sizes.empty())
        std::printf(
            "Person download, request to committed rows, against a bare COPY of the same rows (paired "
            "rounds)\n");
    for (int n : sizes) Download(db, sim, n, n >= 200000 ? 3 : 5);
    if (upload) Upload(db, sim);
    return 0;
}
