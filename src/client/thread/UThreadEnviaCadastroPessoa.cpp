// The registration worker's two person steps: the upload of flagged PESSOA rows with their open
// receivables and special prices (EnviaPessoa), and the download of the persons created or
// changed on the web side into PESSOA (RecebePessoa).
#include <charconv>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/SyncSettings.h"
#include "client/thread/DownloadPipeline.h"
#include "client/thread/DurableDownload.h"
#include "client/thread/HeldUploads.h"
#include "client/thread/UThreadEnviaCadastro.h"
#include "records/Pessoa.h"
#include "shared/ChangeFlags.h"
#include "shared/DataSetJson.h"
#include "shared/ErrorLog.h"
#include "shared/Exceptions.h"
#include "shared/JsonToolkit.h"
#include "shared/RecordJson.h"
#include "shared/RecordJsonStream.h"
#include "shared/SiteRequestData.h"
#include "shared/TextUtil.h"
#include "shared/WriteBack.h"

namespace qv {

namespace {

// ---- upload ---------------------------------------------------------------------------------

const char* const kSelecaoPessoa =
    "SELECT *" QV_SELECT_VERSAO " FROM PESSOA WHERE ID > 0 AND " QV_FLAGS_PENDING " ORDER BY ID LIMIT 50";

// A person's open receivables and special prices, read for the whole batch at once: one
// statement each over the batch's ids instead of two per person.
//
// The receivables statement of one person has no ORDER BY: its rows come in whatever order the
// server's scan gives them (index order or physical order, which differ once rows have been
// updated). So the batch runs that very statement once per id, as a lateral subquery kept apart
// by OFFSET 0 (it cannot be merged into a join): each person's rows come from the same scan as
// the single statement's, persons in the order of the ids. ID_PESSOA stands last so that it can
// be left out of the summary.
const char* const kResumoFinanceiroLote =
    "SELECT r.NUMERO,r.DT_VENCIMENTO,r.TOTAL,p.ID_PESSOA\n"
    "FROM unnest(:IDS::integer[]) AS p(ID_PESSOA)\n"
    "CROSS JOIN LATERAL (SELECT NUMERO,DT_VENCIMENTO,TOTAL FROM CONTAS_RECEBER WHERE ID_PESSOA=p.ID_PESSOA "
    "AND CANCELADA='N' AND RECEBIDA='N' OFFSET 0) AS r";

// Prices: the single statement's order is by ID, so one ordered statement gives the same rows.
const char* const kPessoaPrecoLote =
    "SELECT * FROM PESSOA_PRECO WHERE ID_PESSOA = ANY(:IDS::integer[]) ORDER BY ID_PESSOA, ID";

// The ids of the selected rows as an integer array literal: {3,7,12}.
std::string IdArray(const std::vector<int32_t>& ids) {
    std::string out = "{";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(ids[i]);
    }
    out += '}';
    return out;
}

// ---- download -------------------------------------------------------------------------------

// The data fields a download writes: Nome ... Grelvona_mob, in record order, with their columns.
const std::vector<const TRecordField*>& DataFields() {
    static const std::vector<const TRecordField*> fields = [] {
        const TRecordInfo& info = TPessoa::RecordInfo();
        const int first = info.FindByName("FNome");
        const int last = info.FindByName("FGrelvona_mob");
        if (first < 0 || last < first) throw Exception("TPessoa: the data fields are missing");
        std::vector<const TRecordField*> out;
        for (int i = first; i <= last; ++i) out.push_back(&info.Field(static_cast<size_t>(i)));
        return out;
    }();
    return fields;
}

bool IsCertificado(const TRecordField& f) {
    return SameText(f.Column, "certificado");
}

// The SQL type of the array that carries a field's values to the insert statement.
const char* ArrayType(const TRecordField& f) {
    if (IsCertificado(f)) return "bytea[]";
    switch (f.Type) {
        case TRecordFieldType::Integer:
            return "integer[]";
        case TRecordFieldType::Real:
            return "numeric[]";
        case TRecordFieldType::Date:
            return "date[]";
        case TRecordFieldType::DateTime:
            return "timestamp[]";
        case TRecordFieldType::Time:
            return "time[]";
        case TRecordFieldType::String:
            return "text[]";
        default:
            break;
    }
    throw Exception("TPessoa: field " + f.Name + " has no column type");
}

// The insert batch as one statement: the queued persons travel as one array per column and are
// inserted in queue order (the arrays are read element by element by a plain function scan, so
// the database assigns the IDs in that order), exactly as one INSERT per person would insert
// them. Each value goes to its column by the same assignment rules as a parameter of that
// column's statement would.
std::string InsertSql() {
    std::string cols, sel, args, names;
    for (const TRecordField* f : DataFields()) {
        cols += f->Column + ',';
        sel += "s." + f->Column + ',';
        args += ':' + f->Column + "::" + ArrayType(*f) + ',';
        names += f->Column + ',';
    }
    return "INSERT INTO PESSOA (" + cols + QV_FLAG_UPDATE "," QV_FLAG_INSERT ",ID_SERVIDOR,FILIAL)\nSELECT " +
           sel + "'N','N',s.ID_SERVIDOR,s.FILIAL\nFROM unnest(" + args +
           ":ID_SERVIDOR::integer[],:FILIAL::text[]) AS s(" + names + "ID_SERVIDOR,FILIAL)";
}

// The two update statements, one person per array row: every data column and FILIAL, then the
// flags (FILIAL after TIPO_REGIME, the flags closing the list).
std::string UpdateSql(const std::string& where) {
    std::string sql = "UPDATE PESSOA SET\n";
    for (const TRecordField* f : DataFields()) {
        sql += f->Column + "=:" + f->Column + ",\n";
        if (f->Column == "TIPO_REGIME") sql += "FILIAL=:FILIAL,\n";
    }
    sql += QV_FLAGS_SENT "\n" + where;
    return sql;
}

// Text as the server receives a text parameter: it ends at the first NUL character.
std::string_view ParamText(const std::string& s) {
    const size_t nul = s.find('\0');
    return nul == std::string::npos ? std::string_view(s) : std::string_view(s).substr(0, nul);
}

std::string FloatText(double v) {
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// One element of an array literal, quoted where the value is text.
void AppendQuoted(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

void AppendElement(std::string& out, const TRecordField& f, const TPessoa& p) {
    const void* v = f.Ptr(&p);
    if (IsCertificado(f)) {
        // bytea text form "\x..." of the text's Windows-1252 bytes, inside a quoted element
        static const char* const kHex = "0123456789abcdef";
        const std::string bytes = Utf8ToCp1252(*static_cast<const std::string*>(v));
        out += "\"\\\\x";
        for (unsigned char c : bytes) {
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
        out += '"';
        return;
    }
    switch (f.Type) {
        case TRecordFieldType::Integer:
            out += std::to_string(*static_cast<const int32_t*>(v));
            break;
        case TRecordFieldType::Real:
            out += FloatText(*static_cast<const double*>(v));
            break;
        case TRecordFieldType::Date:
            AppendDateTimeText(out, *static_cast<const TDateTime*>(v), true, false);
            break;
        case TRecordFieldType::DateTime:
            out += '"';
            AppendDateTimeText(out, *static_cast<const TDateTime*>(v), true, true);
            out += '"';
            break;
        case TRecordFieldType::Time:
            AppendDateTimeText(out, *static_cast<const TDateTime*>(v), false, true);
            break;
        case TRecordFieldType::String:
            AppendQuoted(out, ParamText(*static_cast<const std::string*>(v)));
            break;
        default:
            throw Exception("TPessoa: field " + f.Name + " has no column type");
    }
}

// One person's values as parameter row `row` of an update statement.
void SetParam(TParam& param, const TRecordField& f, const TPessoa& p, size_t row) {
    const void* v = f.Ptr(&p);
    if (IsCertificado(f)) {
        param.AsBytes(Utf8ToCp1252(*static_cast<const std::string*>(v)), row);
        return;
    }
    switch (f.Type) {
        case TRecordFieldType::Integer:
            param.AsInteger(*static_cast<const int32_t*>(v), row);
            break;
        case TRecordFieldType::Real:
            param.AsFloat(*static_cast<const double*>(v), row);
            break;
        case TRecordFieldType::Date:
            param.AsDate(*static_cast<const TDateTime*>(v), row);
            break;
        case TRecordFieldType::DateTime:
            param.AsDateTime(*static_cast<const TDateTime*>(v), row);
            break;
        case TRecordFieldType::Time:
            param.AsTime(*static_cast<const TDateTime*>(v), row);
            break;
        case TRecordFieldType::String:
            param.AsString(*static_cast<const std::string*>(v), row);
            break;
        default:
            throw Exception("TPessoa: field " + f.Name + " has no column type");
    }
}

const size_t kLotePessoa = 500;

// The insert batch: queued persons written by one statement per flush.
class TInsertBatch {
public:
    explicit TInsertBatch(TQuery& q) : FQuery(q) {
        FQuery.SetSQL(InsertSql());
        for (const TRecordField* f : DataFields()) FParams.push_back(&FQuery.ParamByName(f->Column));
        FIdServidor = &FQuery.ParamByName("ID_SERVIDOR");
        FFilial = &FQuery.ParamByName("FILIAL");
    }

    // Inserts the persons given, in their order, by one statement.
    void Write(const std::vector<const TPessoa*>& rows) {
        const auto& fields = DataFields();
        std::string arr;
        for (size_t i = 0; i < fields.size(); ++i) {
            arr.clear();
            arr += '{';
            for (size_t r = 0; r < rows.size(); ++r) {
                if (r) arr += ',';
                AppendElement(arr, *fields[i], *rows[r]);
            }
            arr += '}';
            FParams[i]->AsString(arr);
        }
        arr = "{";
        std::string filial = "{";
        for (size_t r = 0; r < rows.size(); ++r) {
            if (r) {
                arr += ',';
                filial += ',';
            }
            arr += std::to_string(rows[r]->Id());  // the web service's id
            AppendQuoted(filial, ParamText(rows[r]->Filial()));
        }
        arr += '}';
        filial += '}';
        FIdServidor->AsString(arr);
        FFilial->AsString(filial);
        FQuery.ExecSQL();
    }

private:
    TQuery& FQuery;
    std::vector<TParam*> FParams;
    TParam* FIdServidor = nullptr;
    TParam* FFilial = nullptr;
};

// An update batch: one array row per person, all sent in one array execution, run in the
// order given (a person given twice: the later values win, as with one statement each).
class TUpdateBatch {
public:
    TUpdateBatch(TQuery& q, bool byWebId) : FQuery(q), FByWebId(byWebId) {
        FQuery.SetSQL(UpdateSql(byWebId ? "WHERE ID_SERVIDOR=:ID_SERVIDOR AND FILIAL=:FILIAL"
                                        : "WHERE ID=:ID AND FILIAL=:FILIAL"));
        for (const TRecordField* f : DataFields()) FParams.push_back(&FQuery.ParamByName(f->Column));
        FFilial = &FQuery.ParamByName("FILIAL");
        FKey = &FQuery.ParamByName(byWebId ? "ID_SERVIDOR" : "ID");
    }

    void Write(const std::vector<const TPessoa*>& rows) {
        const auto& fields = DataFields();
        for (size_t r = 0; r < rows.size(); ++r) {
            const TPessoa& p = *rows[r];
            for (size_t i = 0; i < fields.size(); ++i) SetParam(*FParams[i], *fields[i], p, r);
            FFilial->AsString(p.Filial(), r);
            FKey->AsInteger(FByWebId ? p.Id() : p.IdCliente(), r);
        }
        FQuery.SetArraySize(rows.size());
        FQuery.Execute(rows.size());
    }

private:
    TQuery& FQuery;
    const bool FByWebId;
    std::vector<TParam*> FParams;
    TParam* FFilial = nullptr;
    TParam* FKey = nullptr;
};

// A person's identity in the inbox and in the log: web id and branch.
std::string IdentidadePessoa(const TPessoa& p) {
    return std::to_string(p.Id()) + "/" + p.Filial();
}
std::string IdentidadePessoa(int32_t id, const std::string& filial) {
    return std::to_string(id) + "/" + filial;
}

// ---- the batches by COPY ----------------------------------------------------------------------
//
// Each batch reaches the server as COPY text rows into a temporary table, then one set-based
// statement writes them to PESSOA (new persons are copied straight into PESSOA when its column
// types make that convert every value alike: see CopiaDireta). The values are the very texts the batch
// statements bind (the insert's array elements, the updates' parameters), and the temporary tables' columns
// have the types those values had there, so the server converts and fits each one to its column by the same
// routines, with the same results and errors:
// - qv_pessoa_nova (inserts): the types of the insert's arrays (integer, numeric, date,
//   timestamp, time, text, bytea), assigned to PESSOA's columns by INSERT ... SELECT;
// - qv_pessoa_lote (updates): PESSOA's own types without their lengths and scales (as a
//   parameter of an update statement is typed), fitted to the column by UPDATE ... FROM. (Spelled
//   bpchar and "bit": "character" and bit without a length would mean a length of 1.)
// Both lose their rows at each commit. qv_seq keeps the queue order: the inserts take their IDs
// in that order, and of an update queued twice for one row the later values win.

const char* const kTabelaNova = "qv_pessoa_nova";
const char* const kTabelaLote = "qv_pessoa_lote";

// One value of COPY's text form: backslash, tab, newline and carriage return escaped.
void AppendCopyText(std::string& out, std::string_view s) {
    size_t from = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const char* esc = c == '\\'   ? "\\\\"
                          : c == '\t' ? "\\t"
                          : c == '\n' ? "\\n"
                          : c == '\r' ? "\\r"
                                      : nullptr;
        if (!esc) continue;
        out.append(s.data() + from, i - from);
        out += esc;
        from = i + 1;
    }
    out.append(s.data() + from, s.size() - from);
}

void AppendInt(std::string& out, int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// A field's value as the batch statements bind it, in COPY's text form.
void AppendCopyValue(std::string& out, const TRecordField& f, const TPessoa& p) {
    const void* v = f.Ptr(&p);
    if (IsCertificado(f)) {
        // bound as bytes: the text's Windows-1252 bytes, in bytea's hexadecimal text form
        static const char* const kHex = "0123456789abcdef";
        out += "\\\\x";
        for (unsigned char c : Utf8ToCp1252(*static_cast<const std::string*>(v))) {
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
        return;
    }
    switch (f.Type) {
        case TRecordFieldType::Integer:
            AppendInt(out, *static_cast<const int32_t*>(v));
            break;
        case TRecordFieldType::Real:
            out += FloatText(*static_cast<const double*>(v));
            break;
        case TRecordFieldType::Date:
            AppendDateTimeText(out, *static_cast<const TDateTime*>(v), true, false);
            break;
        case TRecordFieldType::DateTime:
            AppendDateTimeText(out, *static_cast<const TDateTime*>(v), true, true);
            break;
        case TRecordFieldType::Time:
            AppendDateTimeText(out, *static_cast<const TDateTime*>(v), false, true);
            break;
        case TRecordFieldType::String:
            AppendCopyText(out, ParamText(*static_cast<const std::string*>(v)));
            break;
        default:
            throw Exception("TPessoa: field " + f.Name + " has no column type");
    }
}

enum class TTipoLote { Insert, PorId, PorIdServidor };

// One person's row: the data columns and FILIAL. The key (the web id for inserts and updates by
// web id, the local id for updates by local id) follows when the batch is sent, once the
// planning has chosen the person's batch; so do the end of line and, for rows copied straight
// into PESSOA, its flags UPDATE and INSERT ("N") in front.
void AppendCopyRow(std::string& out, const TPessoa& p) {
    for (const TRecordField* f : DataFields()) {
        AppendCopyValue(out, *f, p);
        out += '\t';
    }
    AppendCopyText(out, ParamText(p.Filial()));
}

// A received person as the writing needs it: its flags and keys, and its COPY row made as it was
// read (the person's record itself is not kept: a person written alone is read again from the
// inbox).
struct TRecebida {
    std::string Insert, Update, Filial;
    int32_t Id = 0, IdCliente = 0;
    std::string Linha;
};

// The row is made in `scratch` (whose memory serves person after person) and kept in memory of
// its own size, rather than grown piece by piece.
TRecebida Recebida(const TPessoa& p, std::string& scratch) {
    TRecebida r;
    r.Insert = p.Insert();
    r.Update = p.Update();
    r.Filial = p.Filial();
    r.Id = p.Id();
    r.IdCliente = p.IdCliente();
    // a person whose flags ask for a write (the planning below chooses its batch)
    scratch.clear();
    if (p.Insert() == "S" || (p.Insert() == "N" && p.Update() == "S")) AppendCopyRow(scratch, p);
    r.Linha = scratch;
    return r;
}

std::string ColunasDados() {
    std::string cols;
    for (const TRecordField* f : DataFields()) cols += f->Column + ',';
    return cols;
}

std::string CreateNovaSql() {
    std::string sql =
        std::string("CREATE TEMP TABLE ") + kTabelaNova + " (qv_seq integer GENERATED ALWAYS AS IDENTITY,";
    for (const TRecordField* f : DataFields()) {
        std::string type = ArrayType(*f);
        type.resize(type.size() - 2);  // the element type of the array
        sql += f->Column + ' ' + type + ',';
    }
    return sql + "FILIAL text,ID_SERVIDOR integer) ON COMMIT DELETE ROWS";
}

// PESSOA's columns (upper case) with their types without lengths and scales, and whether any
// rule rewrites its inserts.
struct TTiposPessoa {
    std::map<std::string, std::string> Tipos;
    bool Regras = false;
};

TTiposPessoa LeTiposPessoa(IDBConnection& con) {
    auto q = con.GetQruery();
    q->SetSQL(
        "SELECT upper(attname) AS NOME, CASE atttypid WHEN 'bpchar'::regtype THEN 'bpchar' "
        "WHEN 'bit'::regtype THEN '\"bit\"' ELSE format_type(atttypid, NULL) END AS TIPO, "
        "(SELECT count(*) FROM pg_rewrite WHERE ev_class = 'pessoa'::regclass) AS REGRAS FROM pg_attribute "
        "WHERE attrelid = 'pessoa'::regclass AND attnum > 0 AND NOT attisdropped");
    TTiposPessoa out;
    for (q->Open(); !q->Eof(); q->Next()) {
        out.Tipos[q->FieldByName("NOME").AsString()] = q->FieldByName("TIPO").AsString();
        out.Regras = q->FieldByName("REGRAS").AsInteger() > 0;
    }
    return out;
}

// Whether the new persons can be copied straight into PESSOA with the insert statement's very
// conversions: every column has the type of its value in the insert (an integer column for an
// integer, numeric for a number, a text column of any length for a text, and so on), so that the
// column's input routine with its length or scale gives what the assignment from the insert's
// value gives, results and errors alike; and no rule rewrites inserts (COPY does not apply
// rules). Otherwise they pass through qv_pessoa_nova.
bool CopiaDireta(const TTiposPessoa& t) {
    if (t.Regras) return false;
    auto is = [&](const std::string& column, std::initializer_list<const char*> types) {
        const auto it = t.Tipos.find(UpperAscii(column));
        if (it == t.Tipos.end()) return false;
        for (const char* type : types)
            if (it->second == type) return true;
        return false;
    };
    for (const TRecordField* f : DataFields()) {
        std::string type = ArrayType(*f);
        type.resize(type.size() - 2);
        const bool ok = type == "text"        ? is(f->Column, {"text", "character varying", "bpchar"})
                        : type == "timestamp" ? is(f->Column, {"timestamp without time zone"})
                        : type == "time"      ? is(f->Column, {"time without time zone"})
                                              : is(f->Column, {type.c_str()});
        if (!ok) return false;
    }
    return is("FILIAL", {"text", "character varying", "bpchar"}) && is("ID_SERVIDOR", {"integer"}) &&
           is(QV_FLAG_UPDATE, {"text", "character varying", "bpchar"}) &&
           is(QV_FLAG_INSERT, {"text", "character varying", "bpchar"});
}

std::string CreateLoteSql(const TTiposPessoa& t) {
    const std::map<std::string, std::string>& types = t.Tipos;
    auto type = [&](const std::string& column) {
        const auto it = types.find(UpperAscii(column));
        if (it == types.end())
            throw EDatabaseError("column \"" + LowerAscii(column) +
                                 "\" of relation \"pessoa\" does not exist");
        return it->second;
    };
    std::string sql =
        std::string("CREATE TEMP TABLE ") + kTabelaLote + " (qv_seq integer GENERATED ALWAYS AS IDENTITY,";
    for (const TRecordField* f : DataFields()) sql += f->Column + ' ' + type(f->Column) + ',';
    return sql + "FILIAL " + type("FILIAL") + ",qv_id " + type("ID") + ",qv_id_servidor " +
           type("ID_SERVIDOR") + ") ON COMMIT DELETE ROWS";
}

std::string CopyDiretaSql() {
    return "COPY PESSOA (" QV_FLAG_UPDATE "," QV_FLAG_INSERT "," + ColunasDados() +
           "FILIAL,ID_SERVIDOR) FROM STDIN";
}

std::string CopyNovaSql() {
    return std::string("COPY ") + kTabelaNova + " (" + ColunasDados() + "FILIAL,ID_SERVIDOR) FROM STDIN";
}

std::string CopyLoteSql(bool byWebId) {
    return std::string("COPY ") + kTabelaLote + " (" + ColunasDados() + "FILIAL," +
           (byWebId ? "qv_id_servidor" : "qv_id") + ") FROM STDIN";
}

// The queued persons into PESSOA in queue order, as the insert batch statement writes them.
std::string InsertCopiadosSql() {
    const std::string cols = ColunasDados();
    return "INSERT INTO PESSOA (" + cols + QV_FLAG_UPDATE "," QV_FLAG_INSERT ",ID_SERVIDOR,FILIAL)\nSELECT " +
           cols + "'N','N',ID_SERVIDOR,FILIAL\nFROM " + kTabelaNova + " ORDER BY qv_seq";
}

// The update statement over the queued rows: each PESSOA row takes the values of the last person
// queued for its key and branch.
std::string UpdateCopiadosSql(bool byWebId) {
    const std::string key = byWebId ? "qv_id_servidor" : "qv_id";
    std::string sql = "UPDATE PESSOA SET\n";
    for (const TRecordField* f : DataFields()) {
        sql += f->Column + "=t." + f->Column + ",\n";
        if (f->Column == "TIPO_REGIME") sql += "FILIAL=t.FILIAL,\n";
    }
    sql += QV_FLAGS_SENT "\nFROM (SELECT DISTINCT ON (" + key + ",FILIAL) * FROM " + kTabelaLote +
           " ORDER BY " + key + ",FILIAL,qv_seq DESC) t\nWHERE PESSOA." + (byWebId ? "ID_SERVIDOR" : "ID") +
           "=t." + key + " AND PESSOA.FILIAL=t.FILIAL";
    return sql;
}

// A batch: its kind and its persons (places in the pass), in queue order.
struct TLote {
    TTipoLote Tipo;
    std::vector<size_t> Pessoas;
};

// One transaction of the pass: its batches, and the persons (places in the pass) whose inbox
// entries leave after its commit. The closing transaction resets the flags of both update kinds.
struct TPasso {
    std::vector<TLote> Lotes;
    std::vector<size_t> Entradas;
    bool Final = false;
};

using TChave = std::pair<int64_t, std::string>;  // an id and a branch

// A branch without its trailing blanks: what the column keeps of it (a varchar column drops them
// on assignment, a character column ignores them).
std::string SemBrancosFinais(std::string filial) {
    while (!filial.empty() && filial.back() == ' ') filial.pop_back();
    return filial;
}

// The rows PESSOA already holds for the received persons: by web id and branch as the update by
// web id compares them, the same with the branches' trailing blanks dropped (the rows an insert
// would double), and by local id and branch.
struct TExistentes {
    std::set<TChave> PorIdServidor, Aparadas, PorId;
    void Add(const TChave& web) {
        PorIdServidor.insert(web);
        Aparadas.emplace(web.first, SemBrancosFinais(web.second));
    }
};

// The pass cut into its transactions, by the download's rules: a batch of each kind holds up to
// kLotePessoa persons; a full batch is written and committed on its own when its kind's next
// person comes; what is left is written in one closing transaction. A person whose flags ask for
// nothing leaves the inbox with the transaction that follows it.
//
// Whatever its flags say, a person lands on the row it is: a person flagged for insert whose web
// id and branch PESSOA holds (a customer first made by a telesales order, or a reply written
// before a crash and taken again from the inbox) updates that row by web id; a person flagged for
// update updates its row by local id (a branch other than "000") when PESSOA holds it, else by
// web id when PESSOA holds that, else is inserted. A person inserted earlier in the pass counts
// as held for the persons after it (a second copy updates it), and its insert is committed before
// that update is written. A person whose branch differs from a held row's only by trailing
// blanks is left out: the update by web id finds no row for it, and an insert would double it.
struct TPlano {
    std::vector<TPasso> Passos;
};

TPlano Planeja(const std::vector<TRecebida*>& pessoas, TExistentes existentes) {
    TPlano plano;
    TLote abertos[3] = {{TTipoLote::Insert, {}}, {TTipoLote::PorId, {}}, {TTipoLote::PorIdServidor, {}}};
    std::vector<size_t> entradas[3], semEscrita;
    auto fecha = [&](int k) {
        TPasso passo;
        passo.Lotes.push_back(std::move(abertos[k]));
        abertos[k] = TLote{static_cast<TTipoLote>(k), {}};
        passo.Entradas = std::move(entradas[k]);
        entradas[k].clear();
        passo.Entradas.insert(passo.Entradas.end(), semEscrita.begin(), semEscrita.end());
        semEscrita.clear();
        plano.Passos.push_back(std::move(passo));
    };
    // the web ids and branches of the open insert batch
    std::set<TChave> inseridas;
    auto queue = [&](int k, size_t i) {
        if (abertos[k].Pessoas.size() >= kLotePessoa) {
            fecha(k);
            if (k == 0) inseridas.clear();
        }
        abertos[k].Pessoas.push_back(i);
        entradas[k].push_back(i);
    };
    for (size_t i = 0; i < pessoas.size(); ++i) {
        const TRecebida& p = *pessoas[i];
        const bool insert = p.Insert == "S";
        if (!insert && !(p.Insert == "N" && p.Update == "S")) {
            semEscrita.push_back(i);
            continue;
        }
        const TChave web{p.Id, p.Filial};
        if (!insert && p.Filial != "000" && existentes.PorId.count({p.IdCliente, p.Filial})) {
            queue(1, i);
        } else if (existentes.PorIdServidor.count(web)) {
            if (inseridas.count(web)) {  // its insert goes first, in a transaction of its own
                fecha(0);
                inseridas.clear();
            }
            queue(2, i);
        } else if (existentes.Aparadas.count({p.Id, SemBrancosFinais(p.Filial)})) {
            semEscrita.push_back(i);
        } else {
            queue(0, i);
            inseridas.insert(web);
            existentes.Add(web);
        }
    }
    TPasso ultimo;
    for (int k = 0; k < 3; ++k) {
        if (!abertos[k].Pessoas.empty()) ultimo.Lotes.push_back(std::move(abertos[k]));
        ultimo.Entradas.insert(ultimo.Entradas.end(), entradas[k].begin(), entradas[k].end());
    }
    ultimo.Entradas.insert(ultimo.Entradas.end(), semEscrita.begin(), semEscrita.end());
    ultimo.Final = true;
    plano.Passos.push_back(std::move(ultimo));
    return plano;
}

// The COPY rows of each of a step's batches. Each person's row is released once it is in its
// batch's text (a person belongs to one batch; the writing thread reads only the keys and flags).
std::vector<std::string> FormataPasso(const TPasso& passo, const std::vector<TRecebida*>& pessoas,
                                      bool direta) {
    std::vector<std::string> textos;
    for (const TLote& lote : passo.Lotes) {
        const bool flags = direta && lote.Tipo == TTipoLote::Insert;
        size_t size = 0;
        for (size_t i : lote.Pessoas) size += pessoas[i]->Linha.size() + (flags ? 4 : 0) + 13;
        std::string text;
        text.reserve(size);
        for (size_t i : lote.Pessoas) {
            if (flags) text += "N\tN\t";
            text += pessoas[i]->Linha;
            text += '\t';
            AppendInt(text, lote.Tipo == TTipoLote::PorId ? pessoas[i]->IdCliente : pessoas[i]->Id);
            text += '\n';
            std::string().swap(pessoas[i]->Linha);
        }
        textos.push_back(std::move(text));
    }
    return textos;
}

// Writes one pass of received persons into PESSOA in the download's batches, each batch's persons
// leaving the inbox when it commits. Each person lands on the row it is, whatever its flags say
// (see Planeja): nothing is inserted twice, and an update of a row PESSOA lacks inserts it.
// A person whose flags ask for nothing leaves the inbox with the batch that follows it. Raises on
// a lost connection: the batches committed stay written, the others stay in the inbox.
//
// Each batch is written by COPY and one set-based statement under a savepoint. When that fails
// and the connection is still there, the failure belongs to one of the persons (a value too long
// for its column, a constraint): the batch is undone and its persons are written one at a time by
// the batch statements, each under a savepoint of its own. A person the database refuses is
// logged with its web id and branch, counted as a failed run in the inbox (where it stays for the
// next run) and left out; the others are written. The rows of the next transaction are formatted
// while the server writes the current one.
//
// pessoa(i) reads the whole record of the i-th person again (from its inbox text) for writing it
// alone.
void GravaPessoas(IDBConnection& con, const std::vector<TRecebida*>& pessoas,
                  const std::vector<TInbox::TEntry>& entries, TDurableDownload& box,
                  const std::function<TPessoa(size_t)>& pessoa) {
    if (pessoas.empty()) return;

    TExistentes existentes;
    {
        // the web ids of every person to write, and the local ids of those an update names by it
        std::string web, local;
        for (const TRecebida* p : pessoas) {
            const bool insert = p->Insert == "S", update = p->Insert == "N" && p->Update == "S";
            if (!insert && !update) continue;
            web += (web.empty() ? "" : ",") + std::to_string(p->Id);
            if (update && p->Filial != "000")
                local += (local.empty() ? "" : ",") + std::to_string(p->IdCliente);
        }
        auto q = con.GetQruery();
        const auto read = [&](const char* sql, const std::string& ids, const char* key,
                              const std::function<void(TChave)>& into) {
            if (ids.empty()) return;
            q->SetSQL(sql);
            q->ParamByName("IDS").AsString("{" + ids + "}");
            for (q->Open(); !q->Eof(); q->Next())
                into({q->FieldByName(key).AsInteger(), q->FieldByName("FILIAL").AsString()});
            q->Close();
        };
        read("SELECT ID_SERVIDOR, FILIAL FROM PESSOA WHERE ID_SERVIDOR = ANY(:IDS::integer[])", web,
             "ID_SERVIDOR", [&](TChave k) { existentes.Add(k); });
        read("SELECT ID, FILIAL FROM PESSOA WHERE ID = ANY(:IDS::integer[])", local, "ID",
             [&](TChave k) { existentes.PorId.insert(std::move(k)); });
    }
    const TPlano plano = Planeja(pessoas, std::move(existentes));

    auto q = con.GetQruery();
    auto exec = [&](const std::string& sql) {
        q->SetSQL(sql);
        q->ExecSQL();
    };
    // The temporary tables, made anew for each pass (PESSOA's types may have changed).
    bool nova = false, lote = false;
    for (const TPasso& passo : plano.Passos)
        for (const TLote& l : passo.Lotes) (l.Tipo == TTipoLote::Insert ? nova : lote) = true;
    bool novaExiste = false, loteExiste = false;
    {
        q->SetSQL(std::string("SELECT to_regclass('pg_temp.") + kTabelaNova +
                  "') IS NOT NULL AS NOVA, to_regclass('pg_temp." + kTabelaLote + "') IS NOT NULL AS LOTE");
        q->Open();
        novaExiste = q->FieldByName("NOVA").AsBoolean();
        loteExiste = q->FieldByName("LOTE").AsBoolean();
        q->Close();
    }
    const TTiposPessoa tipos = LeTiposPessoa(con);
    const bool direta = CopiaDireta(tipos);
    if (nova && !direta) {
        if (novaExiste) exec(std::string("DROP TABLE pg_temp.") + kTabelaNova);
        exec(CreateNovaSql());
    }
    if (lote) {
        if (loteExiste) exec(std::string("DROP TABLE pg_temp.") + kTabelaLote);
        exec(CreateLoteSql(tipos));
    }
    static const std::string copyDireta = CopyDiretaSql();
    static const std::string copyNova = CopyNovaSql(), insertNova = InsertCopiadosSql();
    static const std::string copyPorId = CopyLoteSql(false), updatePorId = UpdateCopiadosSql(false);
    static const std::string copyPorIdServidor = CopyLoteSql(true),
                             updatePorIdServidor = UpdateCopiadosSql(true);

    // The statements of one person at a time, for a batch that failed.
    auto qInsert = con.GetQruery();
    auto qPorId = con.GetQruery();
    auto qPorIdServidor = con.GetQruery();
    TInsertBatch insert(*qInsert);
    TUpdateBatch porId(*qPorId, false);
    TUpdateBatch porIdServidor(*qPorIdServidor, true);

    // The flag reset of the rows the update batches wrote (the ids are integers written by us).
    std::string ids, idsServidor;
    auto resetFlags = [&](const std::string& list, const char* where) {
        if (Trim(list).empty()) return;
        exec("UPDATE PESSOA SET " QV_FLAG_UPDATE "='N' " + std::string(where) + " IN (" +
             list.substr(0, list.size() - 1) + ")");
    };
    std::vector<char> recusada(pessoas.size(), 0);

    std::future<std::vector<std::string>> proximo =
        std::async(std::launch::async, FormataPasso, std::cref(plano.Passos[0]), std::cref(pessoas), direta);
    for (size_t s = 0; s < plano.Passos.size(); ++s) {
        const TPasso& passo = plano.Passos[s];
        const std::vector<std::string> textos = proximo.get();
        if (s + 1 < plano.Passos.size())
            proximo = std::async(std::launch::async, FormataPasso, std::cref(plano.Passos[s + 1]),
                                 std::cref(pessoas), direta);
        TTransaction tx(con);
        for (size_t b = 0; b < passo.Lotes.size(); ++b) {
            const TLote& l = passo.Lotes[b];
            try {
                TSavepoint sp(con);
                if (l.Tipo == TTipoLote::Insert && direta) {
                    q->SetSQL(copyDireta);
                    q->CopyFrom(textos[b]);
                } else {
                    q->SetSQL(l.Tipo == TTipoLote::Insert  ? copyNova
                              : l.Tipo == TTipoLote::PorId ? copyPorId
                                                           : copyPorIdServidor);
                    q->CopyFrom(textos[b]);
                    exec(l.Tipo == TTipoLote::Insert  ? insertNova
                         : l.Tipo == TTipoLote::PorId ? updatePorId
                                                      : updatePorIdServidor);
                }
                sp.Commit();
                continue;
            } catch (const std::exception&) {
                if (!con.Connected()) throw;
            }
            for (size_t i : l.Pessoas) {
                std::optional<TPessoa> lida;
                try {
                    lida.emplace(pessoa(i));
                } catch (const std::exception& e) {
                    WriteErrorLog("Erro na funcão Recebe Pessoa - Pessoa " +
                                  IdentidadePessoa(pessoas[i]->Id, pessoas[i]->Filial) + " - " + e.what());
                    box.Failed(entries[i], e.what());
                    recusada[i] = 1;
                    continue;
                }
                const TPessoa& p = *lida;
                try {
                    TSavepoint sp(con);
                    if (l.Tipo == TTipoLote::Insert)
                        insert.Write({&p});
                    else
                        (l.Tipo == TTipoLote::PorId ? porId : porIdServidor).Write({&p});
                    sp.Commit();
                } catch (const std::exception& e) {
                    if (!con.Connected()) throw;
                    WriteErrorLog("Erro na funcão Recebe Pessoa - Pessoa " + IdentidadePessoa(p) + " - " +
                                  e.what());
                    box.Failed(entries[i], e.what());
                    recusada[i] = 1;
                }
            }
        }
        std::vector<TInbox::TEntry> saem;
        saem.reserve(passo.Entradas.size());
        for (size_t i : passo.Entradas)
            if (!recusada[i]) saem.push_back(entries[i]);
        box.NoteCommit(con, saem);
        tx.Commit();
        bool porIdEscrito = passo.Final, porIdServidorEscrito = passo.Final;
        for (const TLote& l : passo.Lotes) {
            if (l.Tipo == TTipoLote::Insert) continue;
            const bool byId = l.Tipo == TTipoLote::PorId;
            (byId ? porIdEscrito : porIdServidorEscrito) = true;
            for (size_t i : l.Pessoas)
                if (!recusada[i])
                    (byId ? ids : idsServidor) +=
                        std::to_string(byId ? pessoas[i]->IdCliente : pessoas[i]->Id) + ',';
        }
        box.Written(saem);
        if (porIdEscrito) resetFlags(ids, "WHERE ID");
        if (porIdServidorEscrito) resetFlags(idsServidor, "WHERE ID_SERVIDOR");
    }
}

// The inbox and held records' kind of the downloaded persons.
const char* const kKindPessoa = "pessoa";

}  // namespace

void TThreadEnviaCadastro::EnviaPessoa() {
    std::string errorText;
    try {
        auto q = FDBCon->GetQruery();
        auto detalhe = FDBCon->GetQruery();
        SelectDatabase();
        // Persons the web service left unconfirmed run after run are held and left out, so that
        // they no longer take places among the fifty.
        THeldUploads retidos(HeldOfRun(), "EnviaPessoa");
        q->SetSQL(THeldUploads::LeaveOut(kSelecaoPessoa));
        retidos.Bind(*q);
        q->Open();
        const int rows = q->RecordCount();
        ReportMax(rows);
        ReportStatus("Pessoa");
        ReportLine("Pessoa Qtd Reg: " + std::to_string(rows));
        if (rows > 0) {
            ReportLine("Carrega Lista Pessoa");
            std::vector<int32_t> ids;
            for (q->First(); !q->Eof(); q->Next())
                ids.push_back(static_cast<int32_t>(q->FieldByName("ID").AsInteger()));
            q->First();
            const std::string idArray = IdArray(ids);

            // Open receivables per person, each row as the converter writes it.
            std::map<int32_t, TJsonArray> resumo;
            detalhe->SetSQL(kResumoFinanceiroLote);
            detalhe->ParamByName("IDS").AsString(idArray);
            detalhe->Open();
            if (detalhe->RecordCount() > 0) {
                const int idCol = detalhe->FieldCount() - 1;
                for (; !detalhe->Eof(); detalhe->Next()) {
                    TJsonObject row = DataSetAsJsonObject(*detalhe);
                    TJsonObject item;
                    int c = 0;
                    for (auto& member : row)
                        if (c++ < idCol) item.emplace(member.key(), std::move(member.value()));
                    resumo[static_cast<int32_t>(detalhe->Field(idCol).AsInteger())].emplace_back(
                        std::move(item));
                }
            }

            // Special prices per person, in ID order.
            std::map<int32_t, std::vector<TPessoaPreco>> precos;
            detalhe->SetSQL(kPessoaPrecoLote);
            detalhe->ParamByName("IDS").AsString(idArray);
            detalhe->Open();
            for (; !detalhe->Eof(); detalhe->Next()) {
                TPessoaPreco preco;
                preco.SetId(static_cast<int32_t>(detalhe->FieldByName("ID").AsInteger()));
                preco.SetIdPessoa(static_cast<int32_t>(detalhe->FieldByName("ID_PESSOA").AsInteger()));
                preco.SetIdProduto(static_cast<int32_t>(detalhe->FieldByName("ID_PRODUTO").AsInteger()));
                preco.SetPreco(detalhe->FieldByName("PRECO").AsFloat());
                precos[preco.IdPessoa()].push_back(preco);
            }
            detalhe->Close();

            TObjectList<TPessoa> lista;
            TWriteBack wb("PESSOA", "ID_SERVIDOR", "integer", {QV_FLAG_INSERT, QV_FLAG_UPDATE},
                          "EnviaPessoa");
            const auto certificado = q->FindField("CERTIFICADO");
            const bool certificadoBytes = certificado && certificado->Kind() == TFieldKind::Blob;
            int position = 0;
            while (!q->Eof()) {
                TPessoa& p = lista.Add();
                FillFromQuery(p, *q);
                // CERTIFICADO holds the text's ANSI bytes
                if (certificadoBytes) p.SetCertificado(Cp1252ToUtf8(p.Certificado()));
                wb.Sent(p.Id(), q->FieldByName(QV_VERSAO).AsString());
                retidos.Selected(p.Id(), q->FieldByName(QV_VERSAO).AsString());
                const auto r = resumo.find(p.Id());
                p.SetResumoFinanceiro(r == resumo.end() ? "[]" : JsonToString(r->second));
                const auto pr = precos.find(p.Id());
                if (pr != precos.end())
                    for (const TPessoaPreco& preco : pr->second) p.AdicionarPessoaPreco(preco);
                q->Next();
                ReportPosition(++position);
            }
            ReportLine("Qtd Lista Pessoa: " + std::to_string(lista.Count()));
            ReportLine("Envia Pessoa");
            TSiteTreeReply reply =
                SiteRequestTree(Site(), ObjectToJson(lista), SyncSettings().SITE_RDW_BASE, "EnviaPessoa");
            errorText = reply.errorText;
            ReportLine("Retorno Pessoa - " + errorText);
            if (!reply.data.is_null()) {
                lista.Clear();
                // Of each reply item only the person's id and web id are read.
                const TJsonValue tree = ListReply(std::move(reply.data));
                const TRecordInfo& info = TPessoa::RecordInfo();
                const auto items = ReplyListItems(tree, info);
                if (!items.empty()) {
                    for (const TJsonObject* item : items)
                        ConfirmIds(wb, ReplyMember(*item, info, "FId"), "id",
                                   ReplyMember(*item, info, "FIdServidor"), "idServidor");
                    GravaRetorno(*q, wb, "Atualiza Retorno Pessoa", items.size());
                }
                retidos.Answered(wb, "left unconfirmed by the web service's reply");
                ReportLine("Finaliza Pessoa");
            }
        }
        retidos.Finish();
    } catch (const std::exception& e) {
        ReportLine("Erro Pessoa - " + errorText + " - " + e.what());
        _Finalizar = true;
    }
    ReportPosition(0);
    ReportStatus("...");
}

namespace {

// The persons of one member of the reply that could hold the list's items, each handed to the
// member's keeper (the first such member's goes to the inbox as the persons are read; any other,
// a reply repeating its "data" or its list, holds its own in memory until the reply's end tells
// which one is the list).
//
// Keeping a person (its record's text written, escaped into the inbox file and digested) costs
// more than reading it from the reply, so it is done on a thread of its own while the parser
// reads the next persons: a few small batches wait between the two, so memory stays flat. The
// first failure there (the inbox's disk full, say) stops the reading at the next person, as it
// did when both ran on one thread. Finish must be called before the inbox or the persons read
// are used.
class TPessoasRecebidas : public TRecordSink {
public:
    TPessoasRecebidas(TRecordKeeper* keeper, std::set<TPessoasRecebidas*>& live)
        : FKeeper(keeper), FLive(live) {
        FLive.insert(this);
    }
    ~TPessoasRecebidas() override {
        // Not finished (the reply was cut, or failed): every whole person read is still kept,
        // as a cut reply keeps its whole records.
        try {
            if (FBatch.Count > 0) Hand();
        } catch (...) {
        }
        Stop();
        FLive.erase(this);
    }

    void Add(void* record) override {
        TPessoa& p = *static_cast<TPessoa*>(record);
        Recebidas.push_back(Recebida(p, FLinha));
        if (FBatch.Persons.empty()) FBatch = Vazio();
        // Moved into a record of a batch kept before: its texts' memory goes back to the reader's
        // record, which the reader resets (keeping that memory) before the next person, so the
        // persons' texts are read into memory already there rather than allocated anew.
        FBatch.Persons[FBatch.Count++] = std::move(p);
        if (FBatch.Count == kBatch) Hand();
    }

    // Waits for every person handed over to be kept; raises what keeping one raised.
    void Finish() {
        if (FBatch.Count > 0) Hand();
        Stop();
        if (FError) std::rethrow_exception(std::exchange(FError, nullptr));
    }

    TRecordKeeper* Keeper() const { return FKeeper; }

    std::vector<TRecebida> Recebidas;

private:
    // A batch of persons: the first Count of its records (the others are records of an earlier
    // batch whose memory waits to be used again).
    struct TRemessa {
        std::vector<TPessoa> Persons;
        size_t Count = 0;
    };

    static constexpr size_t kBatch = 32;   // persons handed over at a time
    static constexpr size_t kWaiting = 4;  // batches waiting at most

    void Hand() {
        std::unique_lock<std::mutex> lock(FMutex);
        if (!FThread.joinable()) FThread = std::thread([this] { Keep(); });
        FRoom.wait(lock, [&] { return FQueue.size() < kWaiting || FError; });
        if (FError) {
            FBatch = TRemessa();
            std::rethrow_exception(std::exchange(FError, nullptr));
        }
        FQueue.push_back(std::move(FBatch));
        FBatch = TRemessa();
        FReady.notify_one();
    }

    // A batch to fill: one the keeping thread is done with, or a new one.
    TRemessa Vazio() {
        {
            std::lock_guard<std::mutex> lock(FMutex);
            if (!FFree.empty()) {
                TRemessa b = std::move(FFree.back());
                FFree.pop_back();
                return b;
            }
        }
        TRemessa b;
        b.Persons.resize(kBatch);
        return b;
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(FMutex);
            FDone = true;
        }
        FReady.notify_one();
        if (FThread.joinable()) FThread.join();
    }

    void Keep() {
        std::string texto;
        for (;;) {
            TRemessa batch;
            {
                std::unique_lock<std::mutex> lock(FMutex);
                FReady.wait(lock, [&] { return !FQueue.empty() || FDone; });
                if (FQueue.empty()) return;
                batch = std::move(FQueue.front());
                FQueue.pop_front();
            }
            FRoom.notify_one();
            try {
                for (size_t i = 0; i < batch.Count; ++i) {
                    const TPessoa& p = batch.Persons[i];
                    texto.clear();
                    AppendRecordJson(texto, TPessoa::RecordInfo(), &p);
                    FKeeper->Keep(IdentidadePessoa(p), texto);
                }
                batch.Count = 0;
                std::lock_guard<std::mutex> lock(FMutex);
                FFree.push_back(std::move(batch));
            } catch (...) {
                std::lock_guard<std::mutex> lock(FMutex);
                FError = std::current_exception();
                FQueue.clear();
                FRoom.notify_one();
                return;
            }
        }
    }

    TRecordKeeper* FKeeper;
    std::set<TPessoasRecebidas*>& FLive;
    std::string FLinha;  // where each person's COPY row is made
    TRemessa FBatch;
    std::mutex FMutex;
    std::condition_variable FReady, FRoom;
    std::deque<TRemessa> FQueue;
    std::vector<TRemessa> FFree;  // batches kept, to be filled again
    bool FDone = false;
    std::exception_ptr FError;
    std::thread FThread;
};

}  // namespace

void TThreadEnviaCadastro::RecebePessoa() {
    try {
        TDurableDownload box(kKindPessoa);
        // The reply is read once, as it arrives: its bytes wait in a file without a name in the
        // inbox folder between the transfer and the reading (the exchange lasts only the
        // transfer), each person goes straight from the parser into one reused record, is kept in
        // the inbox and turned into its COPY row; no text of the reply and no tree of it is held
        // in memory.
        std::set<TPessoasRecebidas*> vivas;
        TPessoasRecebidas* lidas = nullptr;
        bool lista = false;
        TDownloadFunctions pessoas;
        pessoas.Whole = true;
        pessoas.Reader = [&](const TKeeperFactory& newKeeper) -> std::unique_ptr<TJsonEvents> {
            return std::make_unique<TRecordListStream<TPessoa>>(
                [&vivas, newKeeper]() -> std::unique_ptr<TRecordSink> {
                    return std::make_unique<TPessoasRecebidas>(newKeeper(), vivas);
                });
        };
        pessoas.OnArrived = [&] {
            ReportLine("Retorno Recebe Pessoa");
            for (TPessoasRecebidas* sink : std::vector<TPessoasRecebidas*>(vivas.begin(), vivas.end()))
                sink->Finish();
        };
        pessoas.List = [&](TJsonEvents& r) -> TRecordKeeper* {
            auto& reader = static_cast<TRecordListReader&>(r);
            lista = reader.IsList();
            if (!lista) return nullptr;
            lidas = static_cast<TPessoasRecebidas*>(reader.Result());
            return lidas ? lidas->Keeper() : nullptr;
        };
        pessoas.OnReceived = [&](size_t count) {
            if (lista || count > 0) ReportLine("Qtd Recebe Pessoa " + std::to_string(count));
        };
        pessoas.OnWrite = [&](TDurableDownload& b, const std::vector<TInbox::TEntry>& entries, bool antigos) {
            std::vector<TRecebida> relidas;
            std::vector<TRecebida*> lista;
            lista.reserve(entries.size());
            if (antigos || !lidas) {
                // read again from the inbox (records of an earlier run, or of a reply cut short)
                std::string linha;
                std::vector<TInbox::TEntry> legiveis;
                relidas.reserve(entries.size());
                for (const TInbox::TEntry& e : entries) {
                    const std::string* text = e.Text.empty() ? b.Text(e) : &e.Text;
                    TPessoa p;
                    try {
                        if (!text) throw Exception("the person is no longer in the inbox");
                        JsonToObject(*text, p);
                    } catch (const std::exception& ex) {
                        b.Failed(e, ex.what());
                        continue;
                    }
                    relidas.push_back(Recebida(p, linha));
                    legiveis.push_back(e);
                }
                for (TRecebida& r : relidas) lista.push_back(&r);
                GravaPessoas(*FDBCon, lista, legiveis, b, [&](size_t i) {
                    const std::string* text = b.Text(legiveis[i]);
                    if (!text) throw Exception("the person is no longer in the inbox");
                    TPessoa p;
                    JsonToObject(*text, p);
                    return p;
                });
                return;
            }
            for (const TInbox::TEntry& e : entries) lista.push_back(&lidas->Recebidas[e.Position]);
            GravaPessoas(*FDBCon, lista, entries, b, [&](size_t i) {
                const std::string* text = b.Text(entries[i]);
                if (!text) throw Exception("the person is no longer in the inbox");
                TPessoa p;
                JsonToObject(*text, p);
                return p;
            });
        };
        pessoas.OnDone = [&](size_t count) {
            if (count > 0) ReportLine("Fim Recebe Pessoa");
        };
        RunDownload({Site(), SyncSettings().SITE_RDW_BASE, "RecebePessoa", "Erro na funcão Recebe Pessoa - "}, box,
                    pessoas, *FDBCon, [&] {
                        // The reply is kept in the inbox before the database is asked for anything
                        // new: a reply kept is written by a later run should the database be gone.
                        SelectDatabase();
                        ReportLine("Recebe Pessoa");
                    });
    } catch (const std::exception& e) {
        // What was committed stays; the open transaction was rolled back (or ended with the
        // connection). What was not committed stays in the inbox for the next run.
        WriteErrorLog("Erro na funcão Recebe Pessoa - " + std::string(e.what()));
    }
}

const char* TThreadEnviaCadastro::SelecaoPessoa() {
    return kSelecaoPessoa;
}

}  // namespace qv
