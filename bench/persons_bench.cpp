// Persons, both directions, through the registration worker against peer-sim on loopback and the
// test server.
//
// Download: 20,000 new persons from RecebePessoa into PESSOA, in rows per second, next to a bare
// COPY of the same 20,000 rows into the same (emptied) table, as a ratio. The step's time is
// taken from its own memo lines: the whole step (request, reply, reading the list, writing), and
// the writing alone (from " - Qtd Recebe Pessoa " to " - Fim Recebe Pessoa"). For comparison, the
// same rows written as one INSERT per person in 500-row pipelined array executions.
//
// Upload: 2,000 flagged persons with receivables and prices, sent 50 a run, in paired rounds:
// one run of the registration worker (the whole step: selection, details, the request to
// peer-sim, the write-back in one statement, on the run's one session), and the same step in its
// earlier form replayed beside it (a new session for the step with its settings round trip, the
// same selection and detail statements and request, then one write-back statement per confirmed
// person). Each side's server round trips per run and its time per run; the worker's time also
// holds starting its thread and the window's reporting, which the replay leaves out.
#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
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
#include "shared/SiteRequest.h"
#include "shared/RecordJson.h"
#include "shared/TextUtil.h"
#include "support/TestSupport.h"

using namespace qv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPersons = 20000;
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

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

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
            case TRecordFieldType::Integer: *static_cast<int32_t*>(v) = (i * 7 + k) % 10000; break;
            case TRecordFieldType::Real: *static_cast<double*>(v) = ((i + k) % 10000) * 0.25; break;
            case TRecordFieldType::Date:
                *static_cast<TDateTime*>(v) = EncodeDate(1950 + i % 70, 1 + k % 12, 1 + i % 28);
                break;
            case TRecordFieldType::DateTime:
                *static_cast<TDateTime*>(v) = EncodeDateTime(2024, 1 + i % 12, 1 + k % 28, i % 24, k % 60, 7, 250);
                break;
            case TRecordFieldType::Time: *static_cast<TDateTime*>(v) = EncodeTime(i % 24, k % 60, 30, 0); break;
            case TRecordFieldType::String: {
                const auto it = lengths.find(f.Column);
                const int len = it == lengths.end() || it->second == 0 ? 40 : std::min(it->second, 40);
                std::string s = len == 1 ? std::string(i % 2 ? "S" : "N")
                                         : f.Column.substr(0, 12) + " " + std::to_string(i) + " São Paulo";
                if (f.Column == "CERTIFICADO") s = "Certificação digital A1 " + std::to_string(i);
                // cut at a character boundary within the column's length
                std::u32string cps = Utf8ToUtf32(s);
                if (static_cast<int>(cps.size()) > len) cps.resize(static_cast<size_t>(len));
                *static_cast<std::string*>(v) = Utf32ToUtf8(cps);
                break;
            }
            default: break;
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
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
}

// The COPY text of the rows, the same values the download writes, and the column list.
std::string CopyData(const TObjectList<TPessoa>& list, std::string& columns) {
    const TRecordInfo& info = TPessoa::RecordInfo();
    const int first = info.FindByName("FNome"), last = info.FindByName("FGrelvona_mob");
    columns.clear();
    for (int k = first; k <= last; ++k) columns += info.Field(static_cast<size_t>(k)).Column + ",";
    columns += "UPDATE,INSERT,ID_SERVIDOR,FILIAL";
    std::string out;
    char buf[40];
    for (const TPessoa& p : list) {
        for (int k = first; k <= last; ++k) {
            const TRecordField& f = info.Field(static_cast<size_t>(k));
            const void* v = f.Ptr(&p);
            switch (f.Type) {
                case TRecordFieldType::Integer: out += std::to_string(*static_cast<const int32_t*>(v)); break;
                case TRecordFieldType::Real: {
                    const auto r = std::to_chars(buf, buf + sizeof buf, *static_cast<const double*>(v));
                    out.append(buf, r.ptr);
                    break;
                }
                case TRecordFieldType::Date: out += FormatDateTime("yyyy-mm-dd", *static_cast<const TDateTime*>(v)); break;
                case TRecordFieldType::DateTime:
                    out += FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", *static_cast<const TDateTime*>(v));
                    break;
                case TRecordFieldType::Time: out += FormatDateTime("hh:nn:ss.zzz", *static_cast<const TDateTime*>(v)); break;
                case TRecordFieldType::String:
                    if (f.Column == "CERTIFICADO") {
                        out += "\\\\x";
                        for (unsigned char c : Utf8ToCp1252(*static_cast<const std::string*>(v))) {
                            out += "0123456789abcdef"[c >> 4];
                            out += "0123456789abcdef"[c & 15];
                        }
                    } else {
                        AppendCopyText(out, *static_cast<const std::string*>(v));
                    }
                    break;
                default: break;
            }
            out += '\t';
        }
        out += "N\tN\t" + std::to_string(p.Id()) + "\t" + p.Filial() + "\n";
    }
    return out;
}

double BareCopy(const qvtest::TestDatabase& db, const std::string& columns, const std::string& data) {
    const std::string conninfo = "host=127.0.0.1 port=5432 user=postgres password=280946 dbname=" + db.Name();
    PGconn* c = PQconnectdb(conninfo.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
        std::fprintf(stderr, "%s", PQerrorMessage(c));
        std::exit(1);
    }
    const std::string sql = "COPY PESSOA (" + columns + ") FROM STDIN";
    const auto t0 = Clock::now();
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_COPY_IN) {
        std::fprintf(stderr, "COPY: %s", PQerrorMessage(c));
        std::exit(1);
    }
    PQclear(r);
    PQputCopyData(c, data.data(), static_cast<int>(data.size()));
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

// The same rows as one INSERT per person, 500 to a pipelined array execution, a commit after each.
double Pipelined(const qvtest::TestDatabase& db, const TObjectList<TPessoa>& list) {
    const TRecordInfo& info = TPessoa::RecordInfo();
    const int first = info.FindByName("FNome"), last = info.FindByName("FGrelvona_mob");
    std::string cols, vals;
    for (int k = first; k <= last; ++k) {
        cols += info.Field(static_cast<size_t>(k)).Column + ",";
        vals += ":" + info.Field(static_cast<size_t>(k)).Column + ",";
    }
    auto con = db.Connect();
    con->Connected(true);
    auto q = con->GetQruery();
    q->SetSQL("INSERT INTO PESSOA (" + cols + "UPDATE,INSERT,ID_SERVIDOR,FILIAL) VALUES (" + vals +
              ":UPDATE,:INSERT,:ID_SERVIDOR,:FILIAL)");
    std::vector<TParam*> params;
    for (int k = first; k <= last; ++k) params.push_back(&q->ParamByName(info.Field(static_cast<size_t>(k)).Column));
    const auto t0 = Clock::now();
    con->StartTransaction();
    size_t row = 0;
    auto flush = [&] {
        q->SetArraySize(row);
        q->Execute(row);
        con->Commit();
        con->StartTransaction();
        row = 0;
    };
    for (const TPessoa& p : list) {
        if (row == 500) flush();
        for (int k = first; k <= last; ++k) {
            const TRecordField& f = info.Field(static_cast<size_t>(k));
            const void* v = f.Ptr(&p);
            TParam& par = *params[static_cast<size_t>(k - first)];
            switch (f.Type) {
                case TRecordFieldType::Integer: par.AsInteger(*static_cast<const int32_t*>(v), row); break;
                case TRecordFieldType::Real: par.AsFloat(*static_cast<const double*>(v), row); break;
                case TRecordFieldType::Date: par.AsDate(*static_cast<const TDateTime*>(v), row); break;
                case TRecordFieldType::DateTime: par.AsDateTime(*static_cast<const TDateTime*>(v), row); break;
                case TRecordFieldType::Time: par.AsTime(*static_cast<const TDateTime*>(v), row); break;
                case TRecordFieldType::String:
                    if (f.Column == "CERTIFICADO") par.AsBytes(Utf8ToCp1252(*static_cast<const std::string*>(v)), row);
                    else par.AsString(*static_cast<const std::string*>(v), row);
                    break;
                default: break;
            }
        }
        q->ParamByName("UPDATE").AsString("N", row);
        q->ParamByName("INSERT").AsString("N", row);
        q->ParamByName("ID_SERVIDOR").AsInteger(p.Id(), row);
        q->ParamByName("FILIAL").AsString(p.Filial(), row);
        ++row;
    }
    flush();
    con->Commit();
    return Secs(Clock::now() - t0);
}

void Settings(const qvtest::TestDatabase& db, const peersim::TPeerSim& sim, bool envia, bool recebe) {
    TSyncSettings s;
    s.CONEXAO.Base = db.Name();
    s.SITE_RDW_HOST = sim.WebHost();
    s.SITE_RDW_PORT = sim.WebPortText();
    s.SITE_RDW_BASE = kCnpj;
    s.SITE_SINC_ENV_PESSOA = envia;
    s.SITE_SINC_REC_PESSOA = recebe;
    SetSyncSettings(s);
}

void Reset(const qvtest::TestDatabase& db) { db.Exec("TRUNCATE PESSOA RESTART IDENTITY; CHECKPOINT;"); }

// The person upload as it was before one session served the whole run and a batch's write-back
// became one statement: the step opened a session of its own (connection and settings), ran the
// same selection, detail statements and request, and wrote back each confirmed person alone.
// Returns the server round trips it made.
uint64_t OldFormUpload(const qvtest::TestDatabase& db, const peersim::TPeerSim& sim) {
    auto con = db.Connect();
    con->Connected(true);
    auto q = con->GetQruery();
    // the settings round trip
    q->SetSQL("SELECT set_config('DateStyle', 'ISO, YMD', false), set_config('IntervalStyle', 'postgres', false)");
    q->Open();
    auto d = con->GetQruery();
    q->SetSQL("SELECT * FROM PESSOA WHERE ID > 0 AND " QV_FLAGS_PENDING " ORDER BY ID LIMIT 50");
    q->Open();
    std::string ids = "{";
    for (; !q->Eof(); q->Next()) ids += (ids.size() > 1 ? "," : "") + std::to_string(q->FieldByName("ID").AsInteger());
    ids += "}";
    std::map<int32_t, TJsonArray> resumo;
    d->SetSQL("SELECT r.NUMERO,r.DT_VENCIMENTO,r.TOTAL,p.ID_PESSOA FROM unnest(:IDS::integer[]) AS p(ID_PESSOA) "
              "CROSS JOIN LATERAL (SELECT NUMERO,DT_VENCIMENTO,TOTAL FROM CONTAS_RECEBER WHERE ID_PESSOA=p.ID_PESSOA "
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
    const TSiteReply reply =
        SiteRequest(TSiteAddress{sim.WebHost(), sim.WebPortText()}, ObjectToJson(lista), kCnpj, "EnviaPessoa");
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

}  // namespace

// persons_bench [download | upload]: both parts, or the one named.
int main(int argc, char** argv) {
    const std::string part = argc > 1 ? argv[1] : "";
    if (!part.empty() && part != "download" && part != "upload") {
        std::fprintf(stderr, "usage: persons_bench [download | upload]\n");
        return 2;
    }
    const int downloadRounds = part == "upload" ? 0 : 3;
    qvtest::TempHome home;
    TAppConfig cfg;
    cfg.WebServiceKey = kKey;
    cfg.HttpTimeout = 600;  // the download's reply is 120 MB: room for a busy machine
    SetAppConfig(cfg);
    peersim::TPeerSim sim({.WebServiceKey = kKey, .CompanyId = kCnpj});
    sim.Start();
    qvtest::TestDatabase db;

    const auto lengths = ColumnLengths(db);
    TObjectList<TPessoa> list;
    for (int i = 1; i <= kPersons; ++i) list.Add(std::make_unique<TPessoa>(MakePerson(i, lengths)));
    const std::string json = ObjectToJson(list);
    std::string columns;
    const std::string copyData = CopyData(list, columns);

    // Download, three rounds, each: the step, a bare COPY and the pipelined inserts into the
    // emptied table; the best of each is kept.
    double bestStep = 1e9, bestWrite = 1e9, bestCopy = 1e9, bestPipe = 1e9;
    for (int round = 0; round < downloadRounds; ++round) {
        Reset(db);
        sim.QueueDownload("RecebePessoa", json);
        Settings(db, sim, false, true);
        TimedView view;
        {
            TfrmQuorvel frm(&view);
            TThreadEnviaCadastro::Create(false, &frm);
            frm.WaitChannelIdle(TChannel::Cadastros);
        }
        if (db.Scalar("SELECT count(*) FROM PESSOA") != std::to_string(kPersons)) {
            std::fprintf(stderr, "the download wrote %s rows\n", db.Scalar("SELECT count(*) FROM PESSOA").c_str());
            for (const auto& l : view.Lines) std::fprintf(stderr, "  %s\n", l.first.c_str());
            return 1;
        }
        bestStep = std::min(bestStep, Secs(view.At("Fim Recebe Pessoa") - view.At("Recebe Pessoa")));
        bestWrite = std::min(bestWrite, Secs(view.At("Fim Recebe Pessoa") - view.At("Qtd Recebe Pessoa")));
        Reset(db);
        bestCopy = std::min(bestCopy, BareCopy(db, columns, copyData));
        Reset(db);
        bestPipe = std::min(bestPipe, Pipelined(db, list));
    }
    if (downloadRounds > 0) {
        std::printf("Download of %d persons (%zu MB of JSON) into PESSOA, best of 3\n", kPersons, json.size() >> 20);
        std::printf("  bare COPY                      : %7.3f s %8.0f rows/s\n", bestCopy, kPersons / bestCopy);
        std::printf("  RecebePessoa, writing          : %7.3f s %8.0f rows/s  %5.1f%% of COPY\n", bestWrite,
                    kPersons / bestWrite, 100.0 * bestCopy / bestWrite);
        std::printf("  RecebePessoa, whole step       : %7.3f s %8.0f rows/s  %5.1f%% of COPY\n", bestStep,
                    kPersons / bestStep, 100.0 * bestCopy / bestStep);
        std::printf("  INSERT per person, pipelined   : %7.3f s %8.0f rows/s  %5.1f%% of COPY\n", bestPipe,
                    kPersons / bestPipe, 100.0 * bestCopy / bestPipe);
    }

    if (part == "download") return 0;

    // Upload: 2,000 flagged persons, two open receivables and one price each.
    Reset(db);
    db.Exec("TRUNCATE CONTAS_RECEBER, PESSOA_PRECO;"
            "INSERT INTO PESSOA (ID, NOME, CEL1, CIDADE, DT_NASCIMENTO, LIMITE_CREDITO, INSERT, UPDATE, FILIAL) "
            "SELECT g, 'Pessoa ' || g, '11 9' || g, 'São Paulo', DATE '1980-01-01' + g, g * 1.5, 'S', 'N', '001' "
            "FROM generate_series(1, " + std::to_string(kUpload) + ") g;"
            "INSERT INTO CONTAS_RECEBER (ID_PESSOA, NUMERO, DT_VENCIMENTO, TOTAL, CANCELADA, RECEBIDA) "
            "SELECT g % " + std::to_string(kUpload) + " + 1, 'T-' || g, DATE '2025-04-01' + g % 90, g * 0.75, "
            "CASE WHEN g % 5 = 0 THEN 'S' ELSE 'N' END, 'N' FROM generate_series(1, " + std::to_string(kUpload * 3) + ") g;"
            "INSERT INTO PESSOA_PRECO (ID_PESSOA, ID_PRODUTO, PRECO) SELECT g, 100 + g % 50, g * 0.1 "
            "FROM generate_series(1, " + std::to_string(kUpload) + ") g; ANALYZE;");
    Settings(db, sim, true, false);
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
    std::printf("Upload of %d flagged persons, 50 a run, %zu paired rounds: %s left flagged, %zu requests\n", kUpload,
                trips.size(), left.c_str(), sim.RequestCount("EnviaPessoa"));
    std::printf("  server round trips per run      : worker %s, earlier form %s\n", range(trips).c_str(),
                range(oldTrips).c_str());
    std::printf("    worker: connection 1, selection 1, receivables 1, prices 1, write-back 1\n"
                "    earlier form: connection 1, settings 1, selection 1, receivables 1, prices 1, one write-back "
                "per confirmed person\n");
    std::printf("  time per run                    : worker %.2f ms, earlier form %.2f ms, ratio %.2f\n",
                1000 * secs / trips.size(), 1000 * oldSecs / oldTrips.size(), oldSecs / secs);
    return 0;
}
