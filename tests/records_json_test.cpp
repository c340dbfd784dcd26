/*
 * Tests how the shop records turn into JSON text and back, and how they are filled from database
 * rows. Each record class has a golden test: ObjectToJson must give an exact text, the one-item
 * list envelope must read back through JsonToList into an equal record, and writing that list
 * again must give the same text. Later tests cover key matching without regard to case, the
 * "items" variant, ISO dates with offsets, and numbers outside the calendar. The last group checks
 * that the streaming reader (TRecordListStream behind TJsonStreamParser), used whole or fed in
 * arbitrary pieces, gives the same records or the same error message as the tree reader.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "records/Banner.h"
#include "records/CupomDesconto.h"
#include "records/Fabricante.h"
#include "records/Frete.h"
#include "records/FreteRaio.h"
#include "records/Grupo.h"
#include "records/GrupoAcompanhamento.h"
#include "records/Parametro.h"
#include "records/Pedido.h"
#include "records/Pessoa.h"
#include "records/Produto.h"
#include "records/Secao.h"
#include "shared/DateTime.h"
#include "shared/Exceptions.h"
#include "shared/JsonStreamParser.h"
#include "shared/JsonToolkit.h"
#include "shared/RecordJson.h"
#include "shared/RecordJsonStream.h"
#include "shared/SiteRequestData.h"
#include "shared/TextUtil.h"
#include "support/TestSupport.h"

using namespace qv;

// A record using the field types no ERP record uses (64-bit integer, boolean, object
// reference), declared the same way the program's records are.
class TTipos {
public:
// Each entry gives the field type, the member name and the database column; an empty column means
// a query row never fills that field. The JSON keys seen in the tests ("grande", "ativo",
// "momento", "banner") follow the key rule tested in KeyRule.
#define QV_TTIPOS_FIELDS(X)              \
    X(qv::fld::Int64, Grande, "GRANDE")  \
    X(qv::fld::Boolean, Ativo, "ATIVO")  \
    X(qv::fld::DateTime, Momento, "")    \
    X(qv::fld::Object<TBanner>, Banner, "")
    // The same field list is expanded inside the class, which is where the tests' accessors such
    // as SetGrande and Banner come from.
    QV_RECORD(TTipos, QV_TTIPOS_FIELDS)
};
// The same list, expanded outside the class, builds the field table that ObjectToJson,
// JsonToObject and the stream reader walk.
QV_RECORD_INFO(TTipos, QV_TTIPOS_FIELDS)

namespace {

// A text with a non-ASCII letter, a slash and a quote, and how the routine writes it.
const std::string kText = "Se\xC3\xA7\xC3\xA3o \"Doces/Bolos\"";
const std::string kTextJson = R"("Se\u00E7\u00E3o \"Doces\/Bolos\"")";

// Builds the envelope that list writing produces, so a single record's text can be fed to
// JsonToList as a one-item list.
std::string Wrap(const std::string& items) { return R"({"ownsObjects":true,"listHelper":[)" + items + "]}"; }

// The golden check for one record class: the record writes exactly the expected text, a list
// of it writes the list object, and reading that list object back gives an equal record.
template <class T>
void ExpectGolden(const T& rec, const std::string& expected) {
    // The bare record must match the golden text byte for byte, key order included.
    EXPECT_EQ(ObjectToJson(rec), expected);
    // The list writer must produce the same envelope around the item text, and the final check
    // relies on this.
    const std::string listText = Wrap(expected);
    // The text is read back through the tree reader. A null result would mean the text was taken
    // as "no list".
    auto back = JsonToList<T>(listText);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->Count(), 1u);
    // Record equality compares all fields, lists included, so any field the reader drops or
    // misreads fails here. The read-back record's own text is printed to show which field differs.
    EXPECT_TRUE((*back)[0] == rec) << "read back differs: " << ObjectToJson((*back)[0]);
    // Writing the list that was read must reproduce the envelope exactly, so reading followed by
    // writing loses nothing.
    EXPECT_EQ(ObjectToJson(*back), listText);
}

// The fields every registration record ends with, set to telling values, and their text.
template <class T>
void SetTail(T& r) {
    // The values must appear in kTailJson in the same order as the field table of each record that
    // calls this, because the tail text is appended after that record's own fields.
    r.SetInsert("S");
    r.SetUpdate("N");
    r.SetCliente("S");
    r.SetServidor("N");
    r.SetFilial("001");
    r.SetIdCliente(44);
    r.SetIdServidor(901);
}
// Ends with the closing brace, so it can only follow the last of a record's own fields, and every
// record using SetTail must have these seven fields last, in this order.
const std::string kTailJson = R"("insert":"S","update":"N","cliente":"S","servidor":"N","filial":"001","idCliente":44,"idServidor":901})";

// Sets all 18 fields of a section. The empty Foto, the tab in FotoDescricao2 (written as \t) and
// the negative user id each show a separate writing rule.
TSecao FullSecao() {
    TSecao s;
    s.SetId(12);
    s.SetDescricao(kText);
    s.SetEliminado("N");
    // A negative integer must be written with its sign and no quotes.
    s.SetIdUsuarioCancelamento(-3);
    // A Date field is written as an ISO text at midnight UTC: "2025-03-05T00:00:00.000Z".
    s.SetDtCancelamento(EncodeDate(2025, 3, 5));
    // A Time field is written as a fraction of a day: 14:30 is 14.5 / 24 = 0.604166666666667, cut
    // to 15 significant digits.
    s.SetHrCancelamento(EncodeTime(14, 30, 0));
    s.SetWeb("S");
    s.SetFoto("");
    s.SetFotoDescricao("secao_12.jpg");
    s.SetFotoDescricao2("tab\there");
    s.SetOrdemExibicaoSite(7);
    s.SetInsert("S");
    s.SetUpdate("N");
    s.SetCliente("S");
    s.SetServidor("N");
    s.SetFilial("001");
    s.SetIdCliente(44);
    s.SetIdServidor(901);
    return s;
}

// Sets every scalar field of a record to a telling value taken from its position i in the
// field table: integers (i + 1) with alternating sign, reals -(i + 0.25), dates and date-times
// spread over the calendar, times i:(7i) of the day, texts the member name followed by "/",
// "ç" and a quote. Lists and object references are left to the caller.
void FillTelling(const TRecordInfo& info, void* rec) {
    // Walks the table in declaration order, so k is the same index used to work out the values in
    // the golden texts.
    for (size_t i = 0; i < info.FieldCount(); ++i) {
        const TRecordField& f = info.Field(i);
        void* p = f.Ptr(rec);
        // The index is turned into a signed int so that the sign flip and the modulo arithmetic
        // below work on ints.
        const int k = static_cast<int>(i);
        switch (f.Type) {
            // Index 0 gives 1, index 1 gives -2, index 29 gives -30. In TParametro,
            // "sITE_QTD_PROD_PAGINA":-30 comes from this.
            case TRecordFieldType::Integer: *static_cast<int32_t*>(p) = (k % 2 ? -1 : 1) * (k + 1); break;
            case TRecordFieldType::Int64: *static_cast<int64_t*>(p) = (k % 2 ? -1 : 1) * (k + 1); break;
            // A value with a fraction of .25 has an exact binary form, so the written text is
            // exact: index 1 gives -1.25 and index 15 gives -15.25.
            case TRecordFieldType::Real: *static_cast<double*>(p) = -(k + 0.25); break;
            case TRecordFieldType::Date:
                *static_cast<TDateTime*>(p) = EncodeDate(2000 + k % 30, 1 + k % 12, 1 + k % 28);
                break;
            case TRecordFieldType::DateTime:
                *static_cast<TDateTime*>(p) = EncodeDateTime(2000 + k % 30, 1 + k % 12, 1 + k % 28, k % 24,
                                                             (k * 7) % 60, (k * 13) % 60, (k * 37) % 1000);
                break;
            // Index 153 gives 9:51, since 153 % 24 = 9 and 1071 % 60 = 51. That is 9.85 / 24 =
            // 0.410416666666667, TPessoa's hr_cancelamento.
            case TRecordFieldType::Time: *static_cast<TDateTime*>(p) = EncodeTime(k % 24, (k * 7) % 60, 0); break;
            // Even indices give true and odd indices give false.
            case TRecordFieldType::Boolean: *static_cast<bool*>(p) = k % 2 == 0; break;
            // Every text gets a slash, a two-byte letter and a quote, so each text field tests
            // three kinds of escape. The member name in front shows which field is which.
            case TRecordFieldType::String: *static_cast<std::string*>(p) = f.Name + "/\xC3\xA7\""; break;
            case TRecordFieldType::List:
            // Lists and object references keep what the constructor gave them: empty lists and no
            // object.
            case TRecordFieldType::Object: break;
        }
    }
}

}  // namespace

// ---- the field table and the key rule ------------------------------------------------------

TEST(RecordJson, KeyRule) {
    // One case pairs a member name with the JSON key it must give.
    struct Case {
        const char* member;
        const char* key;
    };
    // Together the cases show the rule: one leading "F" or "f" is dropped, then only the first
    // remaining letter is lower-cased. So "FF" becomes "f", "FsCliente" becomes "sCliente", "Nome"
    // (no prefix) becomes "nome", and "FSITE_HOST_MYSQL" becomes "sITE_HOST_MYSQL".
    for (const Case c : {Case{"FIdImpressora", "idImpressora"}, Case{"FFotoDescricao2", "fotoDescricao2"},
                         Case{"FIdServidor", "idServidor"}, Case{"FSITE_HOST_MYSQL", "sITE_HOST_MYSQL"},
                         Case{"FsCliente", "sCliente"}, Case{"FTx_Entrega", "tx_Entrega"},
                         Case{"FId_Usuario_Cancelamento", "id_Usuario_Cancelamento"}, Case{"FF", "f"},
                         Case{"fNome", "nome"}, Case{"Nome", "nome"}})
        EXPECT_EQ(JsonKeyOfField(c.member), c.key) << c.member;
}

// Checks the table QV_RECORD_INFO builds for TSecao, and key lookup in it.
TEST(RecordJson, FieldTableCarriesNamesKeysColumnsAndTypes) {
    const TRecordInfo& info = TSecao::RecordInfo();
    // The count has to change whenever a field is added to TSecao. The golden text and FullSecao
    // must change with it.
    ASSERT_EQ(info.FieldCount(), 18u);
    EXPECT_EQ(info.Field(0).Name, "FId");
    EXPECT_EQ(info.Field(0).Key, "id");
    EXPECT_EQ(info.Field(0).Column, "ID");
    EXPECT_EQ(info.Field(3).Key, "idUsuarioCancelamento");
    EXPECT_EQ(info.Field(3).Column, "ID_USUARIO_CANCELAMENTO");
    EXPECT_EQ(info.Field(4).Type, TRecordFieldType::Date);
    EXPECT_EQ(info.Field(5).Type, TRecordFieldType::Time);
    // An empty column marks a field that FillFromQuery never fills. RecordQuery shows Foto staying
    // "" although the row holds bytes.
    EXPECT_EQ(info.Field(7).Column, "");  // foto: not filled
    EXPECT_EQ(info.Field(17).Name, "FIdServidor");
    // Lookup ignores case, so the upper-case "IDSERVIDOR" finds the field whose key is
    // "idServidor".
    EXPECT_EQ(info.FindByKey("IDSERVIDOR"), 17);
    // Lookup also matches the member name, again without regard to case.
    EXPECT_EQ(info.FindByKey("fidservidor"), 17);  // the field named as the key itself
    // A key that matches nothing gives -1, not an exception.
    EXPECT_EQ(info.FindByKey("nada"), -1);
}

// ---- golden texts, one per record class ----------------------------------------------------

TEST(RecordJsonGolden, TSecao) {
    // The 14:30 time is written as 0.604166666666667, while the date is written as ISO text. Both
    // come from FullSecao.
    ExpectGolden(
        FullSecao(),
        R"({"id":12,"descricao":"Se\u00E7\u00E3o \"Doces\/Bolos\"","eliminado":"N","idUsuarioCancelamento":-3,)"
        R"("dtCancelamento":"2025-03-05T00:00:00.000Z","hrCancelamento":0.604166666666667,"web":"S","foto":"",)"
        R"("fotoDescricao":"secao_12.jpg","fotoDescricao2":"tab\there","ordemExibicaoSite":7,"insert":"S",)"
        R"("update":"N","cliente":"S","servidor":"N","filial":"001","idCliente":44,"idServidor":901})");
}

// The link holds slashes, '?' and '&'. Only the slashes are escaped, as \/.
TEST(RecordJsonGolden, TBanner) {
    TBanner b;
    b.SetId(3);
    b.SetOrdem(-2);
    b.SetDescricao(kText);
    b.SetFoto("");
    b.SetFotoDescricao("banner/3.jpg");
    b.SetFotoDescricao2("Promo\xC3\xA7\xC3\xA3o");
    b.SetEliminado("N");
    b.SetLink("https://loja.example/promo?x=1&y=2");
    b.SetInsert("N");
    b.SetUpdate("S");
    b.SetCliente("S");
    b.SetServidor("N");
    b.SetFilial("002");
    b.SetIdCliente(8);
    b.SetIdServidor(77);
    ExpectGolden(
        b, R"({"id":3,"ordem":-2,"descricao":"Se\u00E7\u00E3o \"Doces\/Bolos\"","foto":"",)"
           R"("fotoDescricao":"banner\/3.jpg","fotoDescricao2":"Promo\u00E7\u00E3o","eliminado":"N",)"
           R"("link":"https:\/\/loja.example\/promo?x=1&y=2","insert":"N","update":"S","cliente":"S",)"
           R"("servidor":"N","filial":"002","idCliente":8,"idServidor":77})");
}

// 2024-02-29 checks a leap day. 23:59:59 is 86399 / 86400 = 0.999988425925926.
TEST(RecordJsonGolden, TGrupo) {
    TGrupo g;
    g.SetId(21);
    g.SetDescricao(kText);
    g.SetFotoDescricao("grupo/21.jpg");
    g.SetIdSecao(12);
    g.SetIdImpressora(-1);
    g.SetCancelado("N");
    g.SetFoto("");
    g.SetIdUsuarioCancelamento(5);
    g.SetDtCancelamento(EncodeDate(2024, 2, 29));
    g.SetHrCancelamento(EncodeTime(23, 59, 59));
    g.SetWeb("S");
    g.SetAtivoCardapio("S");
    g.SetOrdemExibicaoSite(3);
    SetTail(g);
    ExpectGolden(g, R"({"id":21,"descricao":"Se\u00E7\u00E3o \"Doces\/Bolos\"","fotoDescricao":"grupo\/21.jpg",)"
                    R"("idSecao":12,"idImpressora":-1,"cancelado":"N","foto":"","idUsuarioCancelamento":5,)"
                    R"("dtCancelamento":"2024-02-29T00:00:00.000Z","hrCancelamento":0.999988425925926,"web":"S",)"
                    R"("ativoCardapio":"S","ordemExibicaoSite":3,)" +
                        kTailJson);
}

// 8:15 is 8.25 / 24 = 0.34375. The real -7.5 is written without trailing zeros. Keys with
// underscores keep them after the first letter is lower-cased.
TEST(RecordJsonGolden, TFrete) {
    TFrete f;
    f.SetId(4);
    f.SetLocalidade(kText);
    f.SetCidade("S\xC3\xA3o Paulo");
    f.SetCepInicial("01000-000");
    f.SetCepFinal("01999-999");
    f.SetValor(-7.5);
    f.SetStatus("A");
    f.SetGratisApartirDe(150.25);
    f.SetTempoMedio(45);
    f.SetId_Usuario_Cancelamento(2);
    f.SetDt_Cancelamento(EncodeDate(2025, 1, 31));
    f.SetHr_Cancelamento(EncodeTime(8, 15, 0));
    SetTail(f);
    ExpectGolden(f, R"({"id":4,"localidade":"Se\u00E7\u00E3o \"Doces\/Bolos\"","cidade":"S\u00E3o Paulo",)"
                    R"("cepInicial":"01000-000","cepFinal":"01999-999","valor":-7.5,"status":"A",)"
                    R"("gratisApartirDe":150.25,"tempoMedio":45,"id_Usuario_Cancelamento":2,)"
                    R"("dt_Cancelamento":"2025-01-31T00:00:00.000Z","hr_Cancelamento":0.34375,)" +
                        kTailJson);
}

// Text fields take any text: Eliminado holds kText here and is written with the same escapes.
TEST(RecordJsonGolden, TFreteRaio) {
    TFreteRaio f;
    f.SetId(9);
    f.SetDe(0.5);
    f.SetAte(12.75);
    f.SetValor(-3.2);
    f.SetEliminado(kText);
    f.SetTempoMedio(30);
    SetTail(f);
    ExpectGolden(f, R"({"id":9,"de":0.5,"ate":12.75,"valor":-3.2,"eliminado":"Se\u00E7\u00E3o \"Doces\/Bolos\"",)"
                    R"("tempoMedio":30,)" +
                        kTailJson);
}

// 0.1 has no exact binary form but is written as "0.1", the shortest text within 15 significant
// digits.
TEST(RecordJsonGolden, TCupomDesconto) {
    TCupomDesconto c;
    c.SetId(15);
    c.SetCodigo("BEMVINDO/10");
    c.SetCampanha(kText);
    c.SetDtValidade(EncodeDate(2025, 12, 31));
    c.SetQuantidade(-1);
    c.SetValor(0.1);
    c.SetCancelado("N");
    SetTail(c);
    ExpectGolden(c, R"({"id":15,"codigo":"BEMVINDO\/10","campanha":"Se\u00E7\u00E3o \"Doces\/Bolos\"",)"
                    R"("dtValidade":"2025-12-31T00:00:00.000Z","quantidade":-1,"valor":0.1,"cancelado":"N",)" +
                        kTailJson);
}

// Here the cancellation fields are DateTime fields, so milliseconds appear (.456). A time of day
// stored in such a field is written as a date-time on the zero date 1899-12-30, not as a fraction.
TEST(RecordJsonGolden, TFabricante) {
    TFabricante f;
    f.SetId(33);
    f.SetNome(kText);
    f.SetStatus("A");
    f.SetIdUsuarioCancelamento(4);
    f.SetDtCancelamento(EncodeDateTime(2025, 3, 5, 10, 20, 30, 456));
    f.SetHrCancelamento(EncodeTime(14, 30, 0));  // a time-only column: the zero date with that time
    f.SetFoto("");
    f.SetFotoDescricao("fab_33.png");
    f.SetFotoDescricao2("");
    SetTail(f);
    ExpectGolden(f, R"({"id":33,"nome":"Se\u00E7\u00E3o \"Doces\/Bolos\"","status":"A","idUsuarioCancelamento":4,)"
                    R"("dtCancelamento":"2025-03-05T10:20:30.456Z","hrCancelamento":"1899-12-30T14:30:00.000Z",)"
                    R"("foto":"","fotoDescricao":"fab_33.png","fotoDescricao2":"",)" +
                        kTailJson);
}

// -2.5 is written exactly in a real field.
TEST(RecordJsonGolden, TGrupoAcompanhamento) {
    TGrupoAcompanhamento g;
    g.SetId(6);
    g.SetNome(kText);
    g.SetCancelado("N");
    g.SetTipo("M");
    g.SetQtd(-2.5);
    g.SetWeb("S");
    SetTail(g);
    ExpectGolden(g, R"({"id":6,"nome":"Se\u00E7\u00E3o \"Doces\/Bolos\"","cancelado":"N","tipo":"M","qtd":-2.5,)"
                    R"("web":"S",)" +
                        kTailJson);
}

// Large records: every scalar field set by FillTelling (value from the field's position and
// type, text from its member name), the expected text written out in full.
TEST(RecordJsonGolden, TParametro) {
    // Every one of TParametro's fields gets a value from FillTelling, so the golden text shows
    // each field's key, type and position at once.
    TParametro p;
    FillTelling(TParametro::RecordInfo(), &p);
    // Checked before the golden text so that a change in field count fails with a clear message
    // rather than a long text diff.
    ASSERT_EQ(TParametro::RecordInfo().FieldCount(), 110u);
    // Integers and reals sit at their table positions: margem_Estoque_Sinc at index 1 is -1.25,
    // and sITE_FRETE at index 51 is -52.25.
    ExpectGolden(p,
        R"({"valida_Estoque_Sinc":"FValida_Estoque_Sinc\/\u00E7\"","margem_Estoque_Sinc":-1.25,)"
        R"("sITE_HOST_MYSQL":"FSITE_HOST_MYSQL\/\u00E7\"","sITE_BASE_MYSQL":"FSITE_BASE_MYSQL\/\u00E7\"",)"
        R"("sITE_USER_MYSQL":"FSITE_USER_MYSQL\/\u00E7\"","sITE_PASS_MYSQL":"FSITE_PASS_MYSQL\/\u00E7\"",)"
        R"("sITE_HOST_SMTP":"FSITE_HOST_SMTP\/\u00E7\"","sITE_BASE_SMTP":"FSITE_BASE_SMTP\/\u00E7\"",)"
        R"("sITE_USER_SMTP":"FSITE_USER_SMTP\/\u00E7\"","sITE_PASS_SMTP":"FSITE_PASS_SMTP\/\u00E7\"",)"
        R"("sITE_TITULO_SMTP":"FSITE_TITULO_SMTP\/\u00E7\"",)"
        R"("sITE_EMAIL_TITULO_SMTP":"FSITE_EMAIL_TITULO_SMTP\/\u00E7\"","sITE_EMAIL":"FSITE_EMAIL\/\u00E7\"",)"
        R"("sITE_EMAIL_CONTATO_NOTIFICACAO":"FSITE_EMAIL_CONTATO_NOTIFICACAO\/\u00E7\"",)"
        R"("sITE_EMAIL_CONTATO_TITULO":"FSITE_EMAIL_CONTATO_TITULO\/\u00E7\"",)"
        R"("sITE_MSG_PADRAO_EMAIL":"FSITE_MSG_PADRAO_EMAIL\/\u00E7\"",)"
        R"("sITE_COR_PRINCIPAL":"FSITE_COR_PRINCIPAL\/\u00E7\"",)"
        R"("sITE_COR_BG_LOGO":"FSITE_COR_BG_LOGO\/\u00E7\"",)"
        R"("sITE_COR_BG_MENU_LATERAL":"FSITE_COR_BG_MENU_LATERAL\/\u00E7\"",)"
        R"("sITE_COR_BARRA_SUPERIOR":"FSITE_COR_BARRA_SUPERIOR\/\u00E7\"",)"
        R"("sITE_COR_BARRA_SUPERIOR2":"FSITE_COR_BARRA_SUPERIOR2\/\u00E7\"",)"
        R"("sITE_COR_BG_MENU":"FSITE_COR_BG_MENU\/\u00E7\"",)"
        R"("sITE_COR_FONTE_BARRA_SUPERIOR":"FSITE_COR_FONTE_BARRA_SUPERIOR\/\u00E7\"",)"
        R"("sITE_COR_BG_FOOTER":"FSITE_COR_BG_FOOTER\/\u00E7\"",)"
        R"("sITE_COR_FONTE_FOOTER":"FSITE_COR_FONTE_FOOTER\/\u00E7\"",)"
        R"("sITE_LOGO_PRINCIPAL":"FSITE_LOGO_PRINCIPAL\/\u00E7\"","sITE_URL":"FSITE_URL\/\u00E7\"",)"
        R"("sITE_URL_IMG":"FSITE_URL_IMG\/\u00E7\"","sITE_URL_API":"FSITE_URL_API\/\u00E7\"",)"
        R"("sITE_QTD_PROD_PAGINA":-30,"sITE_POLITICA_ENTREGA":"FSITE_POLITICA_ENTREGA\/\u00E7\"",)"
        R"("sITE_POLITICA_PROMOCAO":"FSITE_POLITICA_PROMOCAO\/\u00E7\"",)"
        R"("sITE_POLITICA_PARCELAMENTO":"FSITE_POLITICA_PARCELAMENTO\/\u00E7\"",)"
        R"("sITE_POLITICA_PRIVACIDADE":"FSITE_POLITICA_PRIVACIDADE\/\u00E7\"",)"
        R"("sITE_POLITICA_TROCA":"FSITE_POLITICA_TROCA\/\u00E7\"","sITE_TERMO_USO":"FSITE_TERMO_USO\/\u00E7\"",)"
        R"("sITE_HORARIO":"FSITE_HORARIO\/\u00E7\"","sITE_LINK_WHATSAPP":"FSITE_LINK_WHATSAPP\/\u00E7\"",)"
        R"("sITE_LINK_INSTAGRAM":"FSITE_LINK_INSTAGRAM\/\u00E7\"",)"
        R"("sITE_LINK_FACEBOOK":"FSITE_LINK_FACEBOOK\/\u00E7\"","sITE_LINK_MAPS":"FSITE_LINK_MAPS\/\u00E7\"",)"
        R"("sITE_LINK_GOOGLE_MANAGER":"FSITE_LINK_GOOGLE_MANAGER\/\u00E7\"",)"
        R"("sITE_NOME_EMPRESA":"FSITE_NOME_EMPRESA\/\u00E7\"","sITE_RAZAO":"FSITE_RAZAO\/\u00E7\"",)"
        R"("sITE_CEP":"FSITE_CEP\/\u00E7\"","sITE_TELEFONE":"FSITE_TELEFONE\/\u00E7\"",)"
        R"("sITE_LOGRADOURO":"FSITE_LOGRADOURO\/\u00E7\"","sITE_NUMERO":"FSITE_NUMERO\/\u00E7\"",)"
        R"("sITE_BAIRRO":"FSITE_BAIRRO\/\u00E7\"","sITE_CIDADE":"FSITE_CIDADE\/\u00E7\"",)"
        R"("sITE_COMPLEMENTO":"FSITE_COMPLEMENTO\/\u00E7\"","sITE_REFERENCIA":"FSITE_REFERENCIA\/\u00E7\"",)"
        R"("sITE_FRETE":-52.25,"sITE_MSG_BOAS_VINDAS":"FSITE_MSG_BOAS_VINDAS\/\u00E7\"",)"
        R"("sITE_SOBRE":"FSITE_SOBRE\/\u00E7\"",)"
        R"("sITE_TEMPO_MEDIO_ENTREGA":"FSITE_TEMPO_MEDIO_ENTREGA\/\u00E7\"","sITE_PEDIDO_MINIMO":-56.25,)"
        R"("sITE_FOTO_DESCRICAO_SOBRE":"FSITE_FOTO_DESCRICAO_SOBRE\/\u00E7\"","sITE_TIPO_ACESSO":59,)"
        R"("sITE_PARCELAMENTO1":"FSITE_PARCELAMENTO1\/\u00E7\"",)"
        R"("sITE_PARCELAMENTO2":"FSITE_PARCELAMENTO2\/\u00E7\"",)"
        R"("sITE_MAIOR_PRECO_ACOMP_WEB":"FSITE_MAIOR_PRECO_ACOMP_WEB\/\u00E7\"",)"
        R"("sITE_FRETE_RAIO":"FSITE_FRETE_RAIO\/\u00E7\"",)"
        R"("sITE_TRABALHA_FOTO_TELEVENDAS_TORMELIX":"FSITE_TRABALHA_FOTO_TELEVENDAS_TORMELIX\/\u00E7\"",)"
        R"("sITE_TRABALHA_LIMITE_TELEVENDAS":"FSITE_TRABALHA_LIMITE_TELEVENDAS\/\u00E7\"",)"
        R"("sITE_ESCONDE_TABELA_PADRAO":"FSITE_ESCONDE_TABELA_PADRAO\/\u00E7\"",)"
        R"("sITE_TRABALHA_FLEX":"FSITE_TRABALHA_FLEX\/\u00E7\"",)"
        R"("sITE_PERMITE_EDITAR_PRECO_TEL":"FSITE_PERMITE_EDITAR_PRECO_TEL\/\u00E7\"",)"
        R"("eSCOLHE_CAB_IMPRESSAO_TEL":"FESCOLHE_CAB_IMPRESSAO_TEL\/\u00E7\"","nOME":"FNOME\/\u00E7\"",)"
        R"("tEL":"FTEL\/\u00E7\"","eMAIL":"FEMAIL\/\u00E7\"",)"
        R"("eXIBIR_DTHR_LANC_PROD_TEL":"FEXIBIR_DTHR_LANC_PROD_TEL\/\u00E7\"",)"
        R"("iMPRIMIR_RECIBO_TELEVENDAS_1VIA":"FIMPRIMIR_RECIBO_TELEVENDAS_1VIA\/\u00E7\"",)"
        R"("dT_FINALIZACAO_TELEVENDAS":"FDT_FINALIZACAO_TELEVENDAS\/\u00E7\"",)"
        R"("dT_CRIACAO_TELEVENDAS":"FDT_CRIACAO_TELEVENDAS\/\u00E7\"",)"
        R"("iMPRIME_TELEVENDAS_SIMETRICA":"FIMPRIME_TELEVENDAS_SIMETRICA\/\u00E7\"",)"
        R"("eXIBE_HORA_IMPRESSAO_TELEVENDAS":"FEXIBE_HORA_IMPRESSAO_TELEVENDAS\/\u00E7\"",)"
        R"("tRABALHA_QTD_QUILO_TEL":"FTRABALHA_QTD_QUILO_TEL\/\u00E7\"","cOR_TITULO_TEL_BACKGROUND":-80,)"
        R"("cOR_TITULO_TEL_LETRA":81,"qTD_CASAS_DECIMAIS_TEL":-82,"eMITCNPJ":"FEMITCNPJ\/\u00E7\"",)"
        R"("eMITINSCEST":"FEMITINSCEST\/\u00E7\"","eMITRAZAO":"FEMITRAZAO\/\u00E7\"",)"
        R"("eMITFANTASIA":"FEMITFANTASIA\/\u00E7\"","eMITFONE":"FEMITFONE\/\u00E7\"",)"
        R"("eMITCEP":"FEMITCEP\/\u00E7\"","eMITLOGRADOURO":"FEMITLOGRADOURO\/\u00E7\"",)"
        R"("eMITNUMERO":"FEMITNUMERO\/\u00E7\"","eMITCOMPLEMENTO":"FEMITCOMPLEMENTO\/\u00E7\"",)"
        R"("eMITBAIRRO":"FEMITBAIRRO\/\u00E7\"","eMITCODCIDADE":"FEMITCODCIDADE\/\u00E7\"",)"
        R"("eMITCIDADE":"FEMITCIDADE\/\u00E7\"","eMITUF":"FEMITUF\/\u00E7\"","eMITCRT":"FEMITCRT\/\u00E7\"",)"
        R"("iNDICE_TAB_MAX_FLEX":97,"iNDICE_TAB_MIN_FLEX":-98,)"
        R"("oBS_FIXA_TELEVENDAS":"FOBS_FIXA_TELEVENDAS\/\u00E7\"",)"
        R"("nOME_PRECO_VENDA1":"FNOME_PRECO_VENDA1\/\u00E7\"",)"
        R"("nOME_PRECO_VENDA2":"FNOME_PRECO_VENDA2\/\u00E7\"",)"
        R"("nOME_PRECO_VENDA3":"FNOME_PRECO_VENDA3\/\u00E7\"",)"
        R"("nOME_PRECO_VENDA4":"FNOME_PRECO_VENDA4\/\u00E7\"",)"
        R"("nOME_PRECO_VENDA5":"FNOME_PRECO_VENDA5\/\u00E7\"",)"
        R"("nOME_PRECO_VENDA6":"FNOME_PRECO_VENDA6\/\u00E7\"",)"
        R"("nOME_PRECO_VENDA7":"FNOME_PRECO_VENDA7\/\u00E7\"",)"
        R"("nOME_PRECO_VENDA8":"FNOME_PRECO_VENDA8\/\u00E7\"",)"
        R"("nOME_PRECO_VENDA9":"FNOME_PRECO_VENDA9\/\u00E7\"",)"
        R"("nOME_PRECO_VENDA10":"FNOME_PRECO_VENDA10\/\u00E7\"","sTATUS_CARDAPIO":"FSTATUS_CARDAPIO\/\u00E7\""})");
}

// The small price record has no registration tail.
TEST(RecordJsonGolden, TPessoaPreco) {
    TPessoaPreco p;
    p.SetId(3);
    p.SetIdPessoa(-4);
    p.SetIdProduto(501);
    p.SetPreco(-12.34);
    ExpectGolden(p, R"({"id":3,"idPessoa":-4,"idProduto":501,"preco":-12.34})");
}

// TPessoa has scalar fields, one text that itself holds JSON, and one nested list.
TEST(RecordJsonGolden, TPessoa) {
    TPessoa p;
    FillTelling(TPessoa::RecordInfo(), &p);
    // 197 fields, counting the pessoaPreco list.
    ASSERT_EQ(TPessoa::RecordInfo().FieldCount(), 197u);
    // A text holding JSON is written as an escaped string, not nested: in the golden text each
    // inner quote becomes \" and each slash becomes \/.
    p.SetResumoFinanceiro(R"([{"numero":"12/1","dt_vencimento":"2025-03-05","total":-10.5}])");
    TPessoaPreco preco;
    preco.SetId(1);
    preco.SetIdPessoa(1);
    preco.SetIdProduto(501);
    preco.SetPreco(9.9);
    // The same local record is changed and added again after this call. The two items in the
    // golden text differ, so the list keeps separate copies.
    p.AdicionarPessoaPreco(preco);
    preco.SetId(2);
    preco.SetIdProduto(-502);
    preco.SetPreco(-0.5);
    p.AdicionarPessoaPreco(preco);
    // The nested list is written under its key as a full list envelope, and comes after the scalar
    // fields because it comes last in the table.
    ExpectGolden(p,
        R"({"id":1,"nome":"FNome\/\u00E7\"","cel1":"FCel1\/\u00E7\"","cel2":"FCel2\/\u00E7\"",)"
        R"("cartao_fidelidade":"FCartao_fidelidade\/\u00E7\"","logradouro":"FLogradouro\/\u00E7\"",)"
        R"("numero":"FNumero\/\u00E7\"","referencia":"FReferencia\/\u00E7\"","obs":"FObs\/\u00E7\"",)"
        R"("cep":"FCep\/\u00E7\"","bairro":"FBairro\/\u00E7\"","cidade":"FCidade\/\u00E7\"",)"
        R"("cancelado":"FCancelado\/\u00E7\"","c":"FC\/\u00E7\"","dt_nascimento":"2014-03-15T00:00:00.000Z",)"
        R"("f":"FF\/\u00E7\"","t":"FT\/\u00E7\"","cnpj":"FCnpj\/\u00E7\"",)"
        R"("trabalha_tab_preco_compra":"FTrabalha_tab_preco_compra\/\u00E7\"",)"
        R"("dt_cadastro":"2019-08-20T00:00:00.000Z","crt":21,"cliente_nfce":"FCliente_nfce\/\u00E7\"",)"
        R"("id_forma_pagamento":23,"id_agencia":-24,"portador":"FPortador\/\u00E7\"","id_vendedor":-26,)"
        R"("contato":"FContato\/\u00E7\"","funcionario":"FFuncionario\/\u00E7\"","limite_credito":-28.25,)"
        R"("juros":-29.25,"multa":-30.25,"prazo_protesto":-32,"tabela_padrao":33,"ddd":"FDdd\/\u00E7\"",)"
        R"("desconto_padrao":-34.25,"condutor":"FCondutor\/\u00E7\"","tipo_pessoa":37,)"
        R"("fantasia":"FFantasia\/\u00E7\"","optante_simples":"FOptante_simples\/\u00E7\"",)"
        R"("email":"FEmail\/\u00E7\"","contribuinte":"FContribuinte\/\u00E7\"",)"
        R"("complemento":"FComplemento\/\u00E7\"","uf":"FUf\/\u00E7\"","pais":"FPais\/\u00E7\"",)"
        R"("cod_pais":"FCod_pais\/\u00E7\"","cod_municipio":"FCod_municipio\/\u00E7\"",)"
        R"("inscricao_estadual":"FInscricao_estadual\/\u00E7\"","saldo":-47.25,)"
        R"("correntista":"FCorrentista\/\u00E7\"","cel3":"FCel3\/\u00E7\"","salario":-50.25,)"
        R"("funcao":"FFuncao\/\u00E7\"","cep_cob":"FCep_cob\/\u00E7\"",)"
        R"("cod_municipio_cob":"FCod_municipio_cob\/\u00E7\"","logradouro_cob":"FLogradouro_cob\/\u00E7\"",)"
        R"("numero_cob":"FNumero_cob\/\u00E7\"","bairro_cob":"FBairro_cob\/\u00E7\"",)"
        R"("cidade_cob":"FCidade_cob\/\u00E7\"","uf_cob":"FUf_cob\/\u00E7\"",)"
        R"("complemento_cob":"FComplemento_cob\/\u00E7\"","cel1_cob":"FCel1_cob\/\u00E7\"",)"
        R"("cel2_cob":"FCel2_cob\/\u00E7\"","cel3_cob":"FCel3_cob\/\u00E7\"","ddd_cob":"FDdd_cob\/\u00E7\"",)"
        R"("contato_cob":"FContato_cob\/\u00E7\"","email_cob":"FEmail_cob\/\u00E7\"",)"
        R"("cad_empresa":"FCad_empresa\/\u00E7\"","cpf_cnpj":"FCpf_cnpj\/\u00E7\"",)"
        R"("status":"FStatus\/\u00E7\"","nome_fantasia":"FNome_fantasia\/\u00E7\"","dia_pgto_paldronix":71,)"
        R"("qtd_licenca_paldronix":-72,"valor_paldronix":-72.25,"dia_pgto_quentavoris":-74,)"
        R"("qtd_licenca_quentavoris":75,"valor_quentavoris":-75.25,"dt_alteracao":"2016-05-21T00:00:00.000Z",)"
        R"("conta_dravomint":"FConta_dravomint\/\u00E7\"","limite_faturamento":-78.25,)"
        R"("suspenso":"FSuspenso\/\u00E7\"","dt_suspensao":"2020-09-25T00:00:00.000Z",)"
        R"("conjuge":"FConjuge\/\u00E7\"","mae":"FMae\/\u00E7\"","pai":"FPai\/\u00E7\"","comissao":-84.25,)"
        R"("id_banco":-86,"inscricao_municipal":"FInscricao_municipal\/\u00E7\"",)"
        R"("dt_implantacao":"2027-04-04T00:00:00.000Z","fechamento_fiscal":"2028-05-05T00:00:00.000Z",)"
        R"("paga_visita":"FPaga_visita\/\u00E7\"","valor_adesao":-90.25,)"
        R"("email_contabilidade":"FEmail_contabilidade\/\u00E7\"","tipo":"FTipo\/\u00E7\"",)"
        R"("valor_desconto":-93.25,"agencia":"FAgencia\/\u00E7\"",)"
        R"("certificado_digital":"FCertificado_digital\/\u00E7\"","impressora":"FImpressora\/\u00E7\"",)"
        R"("leitor":"FLeitor\/\u00E7\"","computador":"FComputador\/\u00E7\"",)"
        R"("pgto_adesao":"FPgto_adesao\/\u00E7\"","pgto_impressora_leitor":"FPgto_impressora_leitor\/\u00E7\"",)"
        R"("valor_impressora":-101.25,"valor_leitor":-102.25,"csc_homologacao":"FCsc_homologacao\/\u00E7\"",)"
        R"("csc_producao":"FCsc_producao\/\u00E7\"","nome_contador":"FNome_contador\/\u00E7\"",)"
        R"("telefone_contador":"FTelefone_contador\/\u00E7\"",)"
        R"("senha_certificado":"FSenha_certificado\/\u00E7\"","data_implantacao":"2018-01-25T00:00:00.000Z",)"
        R"("obs_geral":"FObs_geral\/\u00E7\"","cpfefisco":"FCpfefisco\/\u00E7\"","tipo_sistema":-112,)"
        R"("id_token_homologacao":"FId_token_homologacao\/\u00E7\"",)"
        R"("id_token_producao":"FId_token_producao\/\u00E7\"",)"
        R"("serial_certificado":"FSerial_certificado\/\u00E7\"","dt_cancelamento":"2025-08-04T00:00:00.000Z",)"
        R"("dt_isencao_visita":"2026-09-05T00:00:00.000Z","valor_visita":-117.25,)"
        R"("cliente_gerenciamento":"FCliente_gerenciamento\/\u00E7\"","cliente_nfe":"FCliente_nfe\/\u00E7\"",)"
        R"("informa_num_pedido_produto_nfe":"FInforma_num_pedido_produto_nfe\/\u00E7\"",)"
        R"("pontos_fidelizacao":-122,"regime_tributario":"FRegime_tributario\/\u00E7\"",)"
        R"("credenciamento":"FCredenciamento\/\u00E7\"","homologacao":"FHomologacao\/\u00E7\"",)"
        R"("producao":"FProducao\/\u00E7\"","dt_credenciamento":"2006-07-15T00:00:00.000Z",)"
        R"("certificado_empresa":"FCertificado_empresa\/\u00E7\"",)"
        R"("obs_certificado":"FObs_certificado\/\u00E7\"","implantacao":"FImplantacao\/\u00E7\"",)"
        R"("financeira":"FFinanceira\/\u00E7\"","administrativo":"FAdministrativo\/\u00E7\"",)"
        R"("cargo":"FCargo\/\u00E7\"","obs_interno":"FObs_interno\/\u00E7\"",)"
        R"("obs_externo":"FObs_externo\/\u00E7\"","ultimo_backup":"2015-04-24T15:45:15.995Z","tipo_regime":137,)"
        R"("versao_sistema":"FVersao_sistema\/\u00E7\"","servidor":"FServidor\/\u00E7\"","id_categoria":-140,)"
        R"("dt_reativacao":"2020-09-01T00:00:00.000Z","senha_correntista":"FSenha_correntista\/\u00E7\"",)"
        R"("gerador":"FGerador\/\u00E7\"","vinculado":"FVinculado\/\u00E7\"","glp":-144.25,"glb":-145.25,)"
        R"("glc":-146.25,"cod_loja_sitef":"FCod_loja_sitef\/\u00E7\"",)"
        R"("usuario_cancelamento":"FUsuario_cancelamento\/\u00E7\"","id_cancelamento":-150,)"
        R"("nao_verificar_sa":"FNao_verificar_sa\/\u00E7\"","enviar_aviso":"FEnviar_aviso\/\u00E7\"",)"
        R"("id_usuario_cancelamento":153,"hr_cancelamento":0.410416666666667,)"
        R"("ip_externo":"FIp_externo\/\u00E7\"","cliente_restrito":"FCliente_restrito\/\u00E7\"",)"
        R"("certificado":"FCertificado\/\u00E7\"","marcado":"FMarcado\/\u00E7\"",)"
        R"("validar_campos_telefones":"FValidar_campos_telefones\/\u00E7\"",)"
        R"("gera_boleto_gerencianet":"FGera_boleto_gerencianet\/\u00E7\"","id_ifood":"FId_ifood\/\u00E7\"",)"
        R"("rota_segunda_feira":"FRota_segunda_feira\/\u00E7\"",)"
        R"("rota_terca_feira":"FRota_terca_feira\/\u00E7\"","rota_quarta_feira":"FRota_quarta_feira\/\u00E7\"",)"
        R"("rota_quinta_feira":"FRota_quinta_feira\/\u00E7\"","rota_sexta_feira":"FRota_sexta_feira\/\u00E7\"",)"
        R"("rota_sabado":"FRota_sabado\/\u00E7\"","id_conta_contabil":-168,)"
        R"("cod_conta_contabil":"FCod_conta_contabil\/\u00E7\"","implantado":"FImplantado\/\u00E7\"",)"
        R"("sincronizacao_pendente":"FSincronizacao_pendente\/\u00E7\"","id_tipo":-172,)"
        R"("id_grupo_economico":173,"qtd_dias_liberacao":-174,"id_indicacao":175,)"
        R"("tipo_indicacao":"FTipo_indicacao\/\u00E7\"","dt_validade_certificado":"2026-09-09T00:00:00.000Z",)"
        R"("outras_adesao":-177.25,"adesao_app":-178.25,"adesao_cardapio":-179.25,"qtd_licenca_app":181,)"
        R"("cardapio":"FCardapio\/\u00E7\"","url_cardapio":"FUrl_cardapio\/\u00E7\"",)"
        R"("usuario_cardapio":"FUsuario_cardapio\/\u00E7\"","login_cardapio":"FLogin_cardapio\/\u00E7\"",)"
        R"("senha_cardapio":"FSenha_cardapio\/\u00E7\"","coletor":"FColetor\/\u00E7\"",)"
        R"("grelvona_mob":"FGrelvona_mob\/\u00E7\"",)"
        R"("resumoFinanceiro":"[{\"numero\":\"12\/1\",\"dt_vencimento\":\"2025-03-05\",\"total\":-10.5}]",)"
        R"("idCliente":-190,"idServidor":191,"update":"FUpdate\/\u00E7\"","insert":"FInsert\/\u00E7\"",)"
        R"("filial":"FFilial\/\u00E7\"","sCliente":"FsCliente\/\u00E7\"","sServidor":"FsServidor\/\u00E7\"",)"
        R"("pessoaPreco":{"ownsObjects":true,"listHelper":[{"id":1,"idPessoa":1,"idProduto":501,)"
        R"("preco":9.9},{"id":2,"idPessoa":1,"idProduto":-502,"preco":-0.5}]}})");
}

// Photo, code and add-on records are checked on their own here, then again as items nested in
// TProduto.
TEST(RecordJsonGolden, TProdutoFoto) {
    TProdutoFoto r;
    FillTelling(TProdutoFoto::RecordInfo(), &r);
    ExpectGolden(r,
        R"({"id":1,"id_Produto":-2,"foto":"FFoto\/\u00E7\"","principal":"FPrincipal\/\u00E7\"","ordem":5,)"
        R"("descricao":"FDescricao\/\u00E7\"","insert":"FInsert\/\u00E7\"","update":"FUpdate\/\u00E7\"",)"
        R"("cliente":"FCliente\/\u00E7\"","fotoDescricao":"FFotoDescricao\/\u00E7\"",)"
        R"("fotoDescricao2":"FFotoDescricao2\/\u00E7\"","servidor":"FServidor\/\u00E7\"",)"
        R"("filial":"FFilial\/\u00E7\"","idCliente":-14,"idServidor":15})");
}

TEST(RecordJsonGolden, TProdutoCodigo) {
    TProdutoCodigo r;
    FillTelling(TProdutoCodigo::RecordInfo(), &r);
    ExpectGolden(r,
        R"({"id":1,"idProduto":-2,"codigo":"FCodigo\/\u00E7\"","nome":"FNome\/\u00E7\"","multiplicador":-4.25})");
}

TEST(RecordJsonGolden, TProdutoAcompanhamento) {
    TProdutoAcompanhamento r;
    FillTelling(TProdutoAcompanhamento::RecordInfo(), &r);
    ExpectGolden(r,
        R"({"id":1,"idProdutoGrupoAcompanhamento":-2,"idProduto":3,"preco":-3.25,)"
        R"("descricao":"FDescricao\/\u00E7\"","idProdutoAcompanhamento":-6,"fixo":"FFixo\/\u00E7\"",)"
        R"("tipo":"FTipo\/\u00E7\"","qtd":-8.25,"idGrupoAcompanhamento":-10,"ativo":"FAtivo\/\u00E7\""})");
}

// The product carries three nested lists, each filled with two items that differ only in id.
TEST(RecordJsonGolden, TProduto) {
    TProduto r;
    FillTelling(TProduto::RecordInfo(), &r);
    // 45 fields, the three lists included.
    ASSERT_EQ(TProduto::RecordInfo().FieldCount(), 45u);
    TProdutoFoto foto;
    FillTelling(TProdutoFoto::RecordInfo(), &foto);
    // As the expected text shows, the stored copy has update "", servidor "N" and both ids 0, not
    // the values FillTelling set. AdicionarProdutoFoto copies only some fields, as
    // AdicionarCopiesTheNamedFieldsOnly also shows.
    r.AdicionarProdutoFoto(foto);
    foto.SetId(2);
    r.AdicionarProdutoFoto(foto);
    TProdutoCodigo codigo;
    FillTelling(TProdutoCodigo::RecordInfo(), &codigo);
    // Code and add-on items are copied whole: their texts in the golden output match what
    // FillTelling set.
    r.AdicionarProdutoCodigo(codigo);
    codigo.SetId(2);
    r.AdicionarProdutoCodigo(codigo);
    TProdutoAcompanhamento acomp;
    FillTelling(TProdutoAcompanhamento::RecordInfo(), &acomp);
    r.AdicionarProdutoAcompanhamento(acomp);
    acomp.SetId(2);
    r.AdicionarProdutoAcompanhamento(acomp);
    // Inside the "foto" list, each item's update, servidor, idCliente and idServidor show the
    // values the add routine gave, not the values FillTelling set.
    ExpectGolden(r,
        R"({"id":1,"id_Grupo":-2,"id_Secao":3,"nome":"FNome\/\u00E7\"","codigo":"FCodigo\/\u00E7\"",)"
        R"("eliminado":"FEliminado\/\u00E7\"","estoque":-6.25,"stringEstoque":"FStringEstoque\/\u00E7\"",)"
        R"("web":"FWeb\/\u00E7\"","preco_Web":-9.25,"preco_Compartivo_Web":-10.25,)"
        R"("oferta_Web":"FOferta_Web\/\u00E7\"","nome_Web":"FNome_Web\/\u00E7\"",)"
        R"("descricao_Web":"FDescricao_Web\/\u00E7\"",)"
        R"("descricao_Detalhada_Web":"FDescricao_Detalhada_Web\/\u00E7\"","margem_Estoque_Sinc":-15.25,)"
        R"("id_Fabricante":17,"nome_Fabricante":"FNome_Fabricante\/\u00E7\"","ranking_Vendas":19,)"
        R"("ativoCardapio":"FAtivoCardapio\/\u00E7\"","precoVenda":-20.25,"precoVenda1":-21.25,)"
        R"("precoVenda2":-22.25,"precoVenda3":-23.25,"precoVenda4":-24.25,"precoVenda5":-25.25,)"
        R"("precoVenda6":-26.25,"precoVenda7":-27.25,"precoVenda8":-28.25,"precoVenda9":-29.25,)"
        R"("precoVenda10":-30.25,"unidade":"FUnidade\/\u00E7\"","sAcompanhamento":"FsAcompanhamento\/\u00E7\"",)"
        R"("insert":"FInsert\/\u00E7\"","update":"FUpdate\/\u00E7\"","update_Foto":"FUpdate_Foto\/\u00E7\"",)"
        R"("update_Acompanhamento":"FUpdate_Acompanhamento\/\u00E7\"","cliente":"FCliente\/\u00E7\"",)"
        R"("servidor":"FServidor\/\u00E7\"","filial":"FFilial\/\u00E7\"","idCliente":41,"idServidor":-42,)"
        R"("foto":{"ownsObjects":true,"listHelper":[{"id":1,"id_Produto":-2,"foto":"FFoto\/\u00E7\"",)"
        R"("principal":"FPrincipal\/\u00E7\"","ordem":5,"descricao":"FDescricao\/\u00E7\"",)"
        R"("insert":"FInsert\/\u00E7\"","update":"","cliente":"FCliente\/\u00E7\"",)"
        R"("fotoDescricao":"FFotoDescricao\/\u00E7\"","fotoDescricao2":"FFotoDescricao2\/\u00E7\"",)"
        R"("servidor":"N","filial":"FFilial\/\u00E7\"","idCliente":0,"idServidor":0},{"id":2,"id_Produto":-2,)"
        R"("foto":"FFoto\/\u00E7\"","principal":"FPrincipal\/\u00E7\"","ordem":5,)"
        R"("descricao":"FDescricao\/\u00E7\"","insert":"FInsert\/\u00E7\"","update":"",)"
        R"("cliente":"FCliente\/\u00E7\"","fotoDescricao":"FFotoDescricao\/\u00E7\"",)"
        R"("fotoDescricao2":"FFotoDescricao2\/\u00E7\"","servidor":"N","filial":"FFilial\/\u00E7\"",)"
        R"("idCliente":0,"idServidor":0}]},"produtoCodigo":{"ownsObjects":true,"listHelper":[{"id":1,)"
        R"("idProduto":-2,"codigo":"FCodigo\/\u00E7\"","nome":"FNome\/\u00E7\"","multiplicador":-4.25},{"id":2,)"
        R"("idProduto":-2,"codigo":"FCodigo\/\u00E7\"","nome":"FNome\/\u00E7\"","multiplicador":-4.25}]},)"
        R"("acompanhamento":{"ownsObjects":true,"listHelper":[{"id":1,"idProdutoGrupoAcompanhamento":-2,)"
        R"("idProduto":3,"preco":-3.25,"descricao":"FDescricao\/\u00E7\"","idProdutoAcompanhamento":-6,)"
        R"("fixo":"FFixo\/\u00E7\"","tipo":"FTipo\/\u00E7\"","qtd":-8.25,"idGrupoAcompanhamento":-10,)"
        R"("ativo":"FAtivo\/\u00E7\""},{"id":2,"idProdutoGrupoAcompanhamento":-2,"idProduto":3,"preco":-3.25,)"
        R"("descricao":"FDescricao\/\u00E7\"","idProdutoAcompanhamento":-6,"fixo":"FFixo\/\u00E7\"",)"
        R"("tipo":"FTipo\/\u00E7\"","qtd":-8.25,"idGrupoAcompanhamento":-10,"ativo":"FAtivo\/\u00E7\""}]}})");
}

// The order line's add-on record on its own. Its idPedido is -2 here.
TEST(RecordJsonGolden, TPedidoProdutoAcompanhamento) {
    TPedidoProdutoAcompanhamento r;
    FillTelling(TPedidoProdutoAcompanhamento::RecordInfo(), &r);
    ExpectGolden(r,
        R"({"id":1,"idPedido":-2,"idProduto":3,"idProdutoAcompanhamento":-4,"preco":-4.25,"qtd":-5.25,)"
        R"("eliminado":"FEliminado\/\u00E7\""})");
}

TEST(RecordJsonGolden, TPedidoProduto) {
    TPedidoProduto linha;
    FillTelling(TPedidoProduto::RecordInfo(), &linha);
    TPedidoProdutoAcompanhamento acomp;
    FillTelling(TPedidoProdutoAcompanhamento::RecordInfo(), &acomp);
    // The stored add-on gets idPedido 0 instead of the -2 that FillTelling set (see the nested
    // items in the expected text).
    linha.AdicionarPedidoProdutoAcompanhamento(acomp);
    acomp.SetId(2);
    linha.AdicionarPedidoProdutoAcompanhamento(acomp);
    const TPedidoProduto& r = linha;
    ExpectGolden(r,
        R"({"id":1,"id_Pedido":-2,"id_Produto":3,"qtd":-3.25,"valor":-4.25,"total":-5.25,)"
        R"("obs":"FObs\/\u00E7\"","nome_Web":"FNome_Web\/\u00E7\"","descricao_Web":"FDescricao_Web\/\u00E7\"",)"
        R"("pedidoProdutoAcompanhamento":{"ownsObjects":true,"listHelper":[{"id":1,"idPedido":0,"idProduto":3,)"
        R"("idProdutoAcompanhamento":-4,"preco":-4.25,"qtd":-5.25,"eliminado":"FEliminado\/\u00E7\""},{"id":2,)"
        R"("idPedido":0,"idProduto":3,"idProdutoAcompanhamento":-4,"preco":-4.25,"qtd":-5.25,)"
        R"("eliminado":"FEliminado\/\u00E7\""}]}})");
}

// An order with two lines, each with two add-ons: three levels of nested records.
TEST(RecordJsonGolden, TPedidoSinc) {
    TPedidoSinc r;
    FillTelling(TPedidoSinc::RecordInfo(), &r);
    // Must change together with the FillTelling-derived positions in the golden text below, since
    // each value depends on its index.
    ASSERT_EQ(TPedidoSinc::RecordInfo().FieldCount(), 31u);
    {
        TPedidoProduto linha;
        FillTelling(TPedidoProduto::RecordInfo(), &linha);
        TPedidoProdutoAcompanhamento acomp;
        FillTelling(TPedidoProdutoAcompanhamento::RecordInfo(), &acomp);
        linha.AdicionarPedidoProdutoAcompanhamento(acomp);
        acomp.SetId(2);
        linha.AdicionarPedidoProdutoAcompanhamento(acomp);
        // The line is copied with its add-on list, so changing its id afterwards leaves the first
        // copy at id 1.
        r.AdicionarPedidoProduto(linha);
        linha.SetId(2);
        r.AdicionarPedidoProduto(linha);
    }  // the argument is freed here: the copies stay whole
    // hora is 0.65625 (index 15 is 15:45, which is 15.75 / 24). dtCancelamento at index 21 carries
    // milliseconds. The lines nested inside keep idPedido 0 on their add-ons.
    ExpectGolden(r,
        R"({"id":1,"subTotal":-1.25,"tx_Entrega":-2.25,"desconto":-3.25,"total":-4.25,)"
        R"("cupom_Desconto":"FCupom_Desconto\/\u00E7\"","obs":"FObs\/\u00E7\"","cep":"FCep\/\u00E7\"",)"
        R"("logradouro":"FLogradouro\/\u00E7\"","numero_Endereco":"FNumero_Endereco\/\u00E7\"",)"
        R"("complemento":"FComplemento\/\u00E7\"","bairro":"FBairro\/\u00E7\"","cidade":"FCidade\/\u00E7\"",)"
        R"("referencia":"FReferencia\/\u00E7\"","data":"2014-03-15T00:00:00.000Z","hora":0.65625,)"
        R"("finalizado":"FFinalizado\/\u00E7\"","formapag":-18,"troco_Para":-18.25,)"
        R"("status":"FStatus\/\u00E7\"","numero_Web":"FNumero_Web\/\u00E7\"",)"
        R"("dtCancelamento":"2021-10-22T21:27:33.777Z","cpfCnpj":"FCpfCnpj\/\u00E7\"",)"
        R"("cliente":"FCliente\/\u00E7\"","retirar_Loja":"FRetirar_Loja\/\u00E7\"",)"
        R"("insert":"FInsert\/\u00E7\"","update":"FUpdate\/\u00E7\"","filial":"FFilial\/\u00E7\"",)"
        R"("id_Cliente":29,"id_Servidor":-30,"pedidoProduto":{"ownsObjects":true,"listHelper":[{"id":1,)"
        R"("id_Pedido":-2,"id_Produto":3,"qtd":-3.25,"valor":-4.25,"total":-5.25,"obs":"FObs\/\u00E7\"",)"
        R"("nome_Web":"FNome_Web\/\u00E7\"","descricao_Web":"FDescricao_Web\/\u00E7\"",)"
        R"("pedidoProdutoAcompanhamento":{"ownsObjects":true,"listHelper":[{"id":1,"idPedido":0,"idProduto":3,)"
        R"("idProdutoAcompanhamento":-4,"preco":-4.25,"qtd":-5.25,"eliminado":"FEliminado\/\u00E7\""},{"id":2,)"
        R"("idPedido":0,"idProduto":3,"idProdutoAcompanhamento":-4,"preco":-4.25,"qtd":-5.25,)"
        R"("eliminado":"FEliminado\/\u00E7\""}]}},{"id":2,"id_Pedido":-2,"id_Produto":3,"qtd":-3.25,)"
        R"("valor":-4.25,"total":-5.25,"obs":"FObs\/\u00E7\"","nome_Web":"FNome_Web\/\u00E7\"",)"
        R"("descricao_Web":"FDescricao_Web\/\u00E7\"","pedidoProdutoAcompanhamento":{"ownsObjects":true,)"
        R"("listHelper":[{"id":1,"idPedido":0,"idProduto":3,"idProdutoAcompanhamento":-4,"preco":-4.25,)"
        R"("qtd":-5.25,"eliminado":"FEliminado\/\u00E7\""},{"id":2,"idPedido":0,"idProduto":3,)"
        R"("idProdutoAcompanhamento":-4,"preco":-4.25,"qtd":-5.25,"eliminado":"FEliminado\/\u00E7\""}]}}]}})");
}

// ---- other field types: 64-bit integers, booleans, object references -------------------------

TEST(RecordJson, Int64BooleanAndObjectReference) {
    // A default record has 0, false, the zero date and no banner. The missing banner is written as
    // null.
    TTipos t;
    EXPECT_EQ(ObjectToJson(t), R"({"grande":0,"ativo":false,"momento":"1899-12-30T00:00:00.000Z","banner":null})");
    // This value is below -2^53, so a double could not hold it. It must be written and read digit
    // for digit.
    t.SetGrande(-9007199254740993LL);
    t.SetAtivo(true);
    // 6 milliseconds are written with three digits: ".006".
    t.SetMomento(EncodeDateTime(2025, 3, 5, 9, 8, 7, 6));
    auto b = std::make_unique<TBanner>();
    b->SetId(5);
    b->SetLink("a/b");
    // The record takes ownership of the banner through the unique_ptr. Afterwards the test reaches
    // it only through t.Banner().
    t.SetBanner(std::move(b));
    const std::string text = ObjectToJson(t);
    // The nested banner is written in full, unset fields included: cliente and servidor show the
    // constructor's "N".
    EXPECT_EQ(text, R"({"grande":-9007199254740993,"ativo":true,"momento":"2025-03-05T09:08:07.006Z","banner":{"id":5,)"
                    R"("ordem":0,"descricao":"","foto":"","fotoDescricao":"","fotoDescricao2":"","eliminado":"",)"
                    R"("link":"a\/b","insert":"","update":"","cliente":"N","servidor":"N","filial":"","idCliente":0,)"
                    R"("idServidor":0}})");
    TTipos back;
    // JsonToObject returns true when the text held an object and fills the fields named in it.
    ASSERT_TRUE(JsonToObject(text, back));
    EXPECT_TRUE(back == t);
    ASSERT_NE(back.Banner(), nullptr);
    EXPECT_EQ(back.Banner()->Link(), "a/b");
    // null removes the object again; a missing member leaves it as it is
    ASSERT_TRUE(JsonToObject(R"({"Ativo":false})", back));
    EXPECT_NE(back.Banner(), nullptr);
    EXPECT_FALSE(back.Ativo());
    // An explicit null for an object reference clears it.
    ASSERT_TRUE(JsonToObject(R"({"banner":null})", back));
    EXPECT_EQ(back.Banner(), nullptr);
    // Empty text gives false rather than an exception. A non-object value or a wrongly typed
    // member throws EConvertError.
    EXPECT_FALSE(JsonToObject("", back));
    EXPECT_THROW(JsonToObject("[1]", back), EConvertError);
    EXPECT_THROW(JsonToObject(R"({"ativo":"sim"})", back), EConvertError);
}

// ---- constructors' defaults ------------------------------------------------------------------

TEST(RecordJson, NewRecordsWriteTheirDefaults) {
    // Default texts are "", numbers 0 and dates the zero date 1899-12-30. The nested list is an
    // empty envelope, not null.
    EXPECT_EQ(ObjectToJson(TPedidoSinc()),
              R"({"id":0,"subTotal":0,"tx_Entrega":0,"desconto":0,"total":0,"cupom_Desconto":"","obs":"","cep":"",)"
              R"("logradouro":"","numero_Endereco":"","complemento":"","bairro":"","cidade":"","referencia":"",)"
              R"("data":"1899-12-30T00:00:00.000Z","hora":0,"finalizado":"","formapag":0,"troco_Para":0,"status":"",)"
              R"("numero_Web":"","dtCancelamento":"1899-12-30T00:00:00.000Z","cpfCnpj":"","cliente":"",)"
              R"("retirar_Loja":"","insert":"","update":"","filial":"","id_Cliente":0,"id_Servidor":0,)"
              R"("pedidoProduto":{"ownsObjects":true,"listHelper":[]}})");
    // The photo record's constructor sets cliente and servidor to "N"; its other texts start
    // empty.
    EXPECT_EQ(ObjectToJson(TProdutoFoto()),
              R"({"id":0,"id_Produto":0,"foto":"","principal":"","ordem":0,"descricao":"","insert":"","update":"",)"
              R"("cliente":"N","fotoDescricao":"","fotoDescricao2":"","servidor":"N","filial":"","idCliente":0,)"
              R"("idServidor":0})");
    EXPECT_EQ(ObjectToJson(TPedidoProdutoAcompanhamento()),
              R"({"id":0,"idPedido":0,"idProduto":0,"idProdutoAcompanhamento":0,"preco":0,"qtd":0,"eliminado":""})");
    EXPECT_EQ(ObjectToJson(TProdutoAcompanhamento()),
              R"({"id":0,"idProdutoGrupoAcompanhamento":0,"idProduto":0,"preco":0,"descricao":"",)"
              R"("idProdutoAcompanhamento":0,"fixo":"","tipo":"","qtd":0,"idGrupoAcompanhamento":0,"ativo":""})");
    // the large records: the fields with defaults of their own
    struct Case {
        std::string text, part;
    };
    // For the large records only some parts of the default text are checked. Each part is found by
    // substring search, so its neighbouring keys show where it sits.
    for (const Case& c : {
             Case{ObjectToJson(TParametro()), R"({"valida_Estoque_Sinc":"N","margem_Estoque_Sinc":0,"sITE_HOST_MYSQL":"",)"},
             Case{ObjectToJson(TPessoa()), R"(,"resumoFinanceiro":"","idCliente":0,"idServidor":0,"update":"",)"
                                           R"("insert":"","filial":"","sCliente":"N","sServidor":"N",)"
                                           R"("pessoaPreco":{"ownsObjects":true,"listHelper":[]}})"},
             Case{ObjectToJson(TPessoa()), R"({"id":0,"nome":"","cel1":"",)"},
             Case{ObjectToJson(TPessoa()), R"("dt_nascimento":"1899-12-30T00:00:00.000Z","f":"","t":"",)"},
             Case{ObjectToJson(TProduto()), R"("cliente":"N","servidor":"N","filial":"","idCliente":0,"idServidor":0,)"
                                            R"("foto":{"ownsObjects":true,"listHelper":[]},)"
                                            R"("produtoCodigo":{"ownsObjects":true,"listHelper":[]},)"
                                            R"("acompanhamento":{"ownsObjects":true,"listHelper":[]}})"},
             Case{ObjectToJson(TPedidoProduto()), R"("pedidoProdutoAcompanhamento":{"ownsObjects":true,"listHelper":[]}})"},
         })
        EXPECT_NE(c.text.find(c.part), std::string::npos) << c.part << "\n in " << c.text;
    // A time of day defaults to 0 and is written as a number, unlike the date fields near it.
    EXPECT_EQ(ObjectToJson(TPessoa()).find(R"("hr_cancelamento":0,)") != std::string::npos, true);
}

// Adding to a parent's list stores a copy in which some fields are replaced. The returned
// reference is to the stored copy, not to the argument.
TEST(RecordJson, AdicionarCopiesTheNamedFieldsOnly) {
    TPedidoProduto linha;
    TPedidoProdutoAcompanhamento a;
    a.SetId(1);
    a.SetIdPedido(7);
    a.SetIdProduto(2);
    a.SetIdProdutoAcompanhamento(3);
    a.SetPreco(1.5);
    a.SetQtd(2);
    a.SetEliminado("N");
    const auto& copy = linha.AdicionarPedidoProdutoAcompanhamento(a);
    // idPedido is not carried over and becomes 0, while the other fields, such as the add-on id
    // and Eliminado, are copied.
    EXPECT_EQ(copy.IdPedido(), 0);
    EXPECT_EQ(copy.IdProdutoAcompanhamento(), 3);
    EXPECT_EQ(copy.Eliminado(), "N");

    TProduto p;
    TProdutoFoto f;
    f.SetUpdate("S");
    f.SetServidor("S");
    f.SetIdCliente(4);
    f.SetIdServidor(5);
    f.SetFilial("002");
    // For photos, update becomes "", servidor becomes "N" and both ids become 0, but the filial is
    // copied.
    const auto& foto = p.AdicionarProdutoFoto(f);
    EXPECT_EQ(foto.Update(), "");
    EXPECT_EQ(foto.Servidor(), "N");
    EXPECT_EQ(foto.IdCliente(), 0);
    EXPECT_EQ(foto.IdServidor(), 0);
    EXPECT_EQ(foto.Filial(), "002");
    // The list gained exactly one item.
    EXPECT_EQ(p.Foto().Count(), 1u);
}

// ---- reading nested lists --------------------------------------------------------------------

TEST(RecordJson, ReadsOrdersWithAndWithoutLines) {
    // Keys in other cases ("ID", "Status", "PEDIDOPRODUTOACOMPANHAMENTO") match. A nested envelope
    // without "ownsObjects" is still read. An escaped slash inside a text is read back as a plain
    // slash.
    auto list = JsonToList<TPedidoSinc>(
        R"({"ownsObjects":true,"listHelper":[)"
        R"({"ID":41,"Status":"A","pedidoProduto":{"ownsObjects":true,"listHelper":[)"
        R"({"id_Produto":900,"qtd":2,"PEDIDOPRODUTOACOMPANHAMENTO":{"listHelper":[{"idProdutoAcompanhamento":901,"preco":-1.5}]}},)"
        R"({"id_Produto":902,"obs":"sem cebola \/ sem sal"}]}},)"
        R"({"id":42,"data":"2025-03-05T00:00:00.000Z","hora":0.5}]})");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->Count(), 2u);
    const TPedidoSinc& a = (*list)[0];
    EXPECT_EQ(a.Id(), 41);
    EXPECT_EQ(a.Status(), "A");
    ASSERT_EQ(a.PedidoProduto().Count(), 2u);
    EXPECT_EQ(a.PedidoProduto()[0].Id_Produto(), 900);
    EXPECT_EQ(a.PedidoProduto()[0].Qtd(), 2.0);
    ASSERT_EQ(a.PedidoProduto()[0].PedidoProdutoAcompanhamento().Count(), 1u);
    EXPECT_EQ(a.PedidoProduto()[0].PedidoProdutoAcompanhamento()[0].IdProdutoAcompanhamento(), 901);
    EXPECT_EQ(a.PedidoProduto()[0].PedidoProdutoAcompanhamento()[0].Preco(), -1.5);
    EXPECT_EQ(a.PedidoProduto()[1].Obs(), "sem cebola / sem sal");
    EXPECT_EQ(a.PedidoProduto()[1].PedidoProdutoAcompanhamento().Count(), 0u);
    const TPedidoSinc& b = (*list)[1];
    // The second order has no "pedidoProduto" member, so its list stays the empty one the
    // constructor made.
    EXPECT_EQ(b.PedidoProduto().Count(), 0u);  // no "pedidoProduto": the constructor's empty list
    EXPECT_EQ(b.Data(), EncodeDate(2025, 3, 5));
    // A time given as the number 0.5 is read as the fraction of a day, which is 12:00.
    EXPECT_EQ(b.Hora(), EncodeTime(12, 0, 0));
    // A nested list must be a list envelope object. A bare array throws EConvertError.
    EXPECT_THROW(JsonToList<TPedidoSinc>(Wrap(R"({"pedidoProduto":[{"id":1}]})")), EConvertError);
}

// ---- filling from query rows -----------------------------------------------------------------

TEST(RecordQuery, FillsFromARowByTheColumnMapping) {
    // The table is filled by SQL so that the query path sees real NULLs, dates, times and a bytea
    // value.
    qvtest::TestDatabase db;
    // Row 1 is NULL in every column but ID. Row 2 holds typed values, including a text with a
    // slash, quotes and two-byte letters.
    db.Exec("INSERT INTO SECAO (ID, DESCRICAO, ELIMINADO, ID_USUARIO_CANCELAMENTO, DT_CANCELAMENTO, HR_CANCELAMENTO, "
            "WEB, FOTO, FOTO_DESCRICAO, FOTO_DESCRICAO2, ORDEM_EXIBICAO_SITE, INSERT, UPDATE, ID_SERVIDOR, FILIAL) "
            "VALUES (1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
            "(2, 'Bebidas/Sucos \"100%\" ma\xC3\xA7\xC3\xA3', 'N', 7, DATE '2025-03-05', TIME '14:30', 'S', "
            "'\\x01'::bytea, 'sucos.jpg', 'sucos 2', 3, 'S', 'N', 55, '001')");
    auto con = db.Connect();
    // Gets a query object from the connection; the method name is spelled as the connection class
    // declares it.
    auto q = con->GetQruery();
    q->SetSQL("SELECT * FROM SECAO ORDER BY ID");
    q->Open();
    std::string out;
    for (; !q->Eof(); q->Next()) {
        TSecao s;
        // Fills the fields that have a column from the current row, and leaves the fields without
        // a column at their defaults.
        FillFromQuery(s, *q);
        // Cliente has no column value to check, so it is set by hand to show it survives the query
        // fill.
        s.SetCliente("S");
        out += ObjectToJson(s) + "\n";
    }
    // NULL columns become "", 0 and the zero date. Row 2's bytea FOTO stays "" because that field
    // has no column. idServidor stays 0 although the row stores 55, and the TIME 14:30 comes out
    // as 0.604166666666667.
    EXPECT_EQ(out,
              R"({"id":1,"descricao":"","eliminado":"","idUsuarioCancelamento":0,)"
              R"("dtCancelamento":"1899-12-30T00:00:00.000Z","hrCancelamento":0,"web":"","foto":"",)"
              R"("fotoDescricao":"","fotoDescricao2":"","ordemExibicaoSite":0,"insert":"","update":"",)"
              R"("cliente":"S","servidor":"N","filial":"","idCliente":0,"idServidor":0})"
              "\n"
              R"({"id":2,"descricao":"Bebidas\/Sucos \"100%\" ma\u00E7\u00E3","eliminado":"N","idUsuarioCancelamento":7,)"
              R"("dtCancelamento":"2025-03-05T00:00:00.000Z","hrCancelamento":0.604166666666667,"web":"S","foto":"",)"
              R"("fotoDescricao":"sucos.jpg","fotoDescricao2":"sucos 2","ordemExibicaoSite":3,"insert":"S",)"
              R"("update":"N","cliente":"S","servidor":"N","filial":"001","idCliente":0,"idServidor":0})"
              "\n");

    // a mapped column the query lacks: an error, or left alone when asked to
    q->SetSQL("SELECT ID, DESCRICAO FROM SECAO WHERE ID = 2");
    // The new query returns only ID and DESCRICAO, so the other mapped columns are missing.
    q->Open();
    TSecao partial;
    partial.SetWeb("X");
    // By default a missing mapped column raises EDatabaseError.
    EXPECT_THROW(FillFromQuery(partial, *q), EDatabaseError);
    // With false, missing columns are skipped: Id is filled and Web keeps the "X" set before.
    FillFromQuery(partial, *q, false);
    EXPECT_EQ(partial.Id(), 2);
    EXPECT_EQ(partial.Web(), "X");
}

// ---- writing edge cases ----------------------------------------------------------------------

TEST(RecordJson, NewRecordWritesEmptyTextsZeroDateAndDefaults) {
    // Cliente and servidor are "N" by default, and every other text is "".
    EXPECT_EQ(ObjectToJson(TSecao()),
              R"({"id":0,"descricao":"","eliminado":"","idUsuarioCancelamento":0,)"
              R"("dtCancelamento":"1899-12-30T00:00:00.000Z","hrCancelamento":0,"web":"","foto":"",)"
              R"("fotoDescricao":"","fotoDescricao2":"","ordemExibicaoSite":0,"insert":"","update":"",)"
              R"("cliente":"N","servidor":"N","filial":"","idCliente":0,"idServidor":0})");
}

// A list with one item: escapes in the list writer and the start of its envelope.
TEST(RecordJson, ListOfOneWritesUpperCaseEscapes) {
    TObjectList<TBanner> list;
    list.Add().SetDescricao("a\xC3\xA7/b");
    const std::string text = ObjectToJson(list);
    EXPECT_NE(text.find(R"("descricao":"a\u00E7\/b")"), std::string::npos) << text;
    // rfind with position 0 matches only at the start, so this checks that the text begins with
    // the envelope and the first item's id.
    EXPECT_EQ(text.rfind(R"({"ownsObjects":true,"listHelper":[{"id":0,)", 0), 0u) << text;
    // An empty list still writes the envelope with an empty array.
    EXPECT_EQ(ObjectToJson(TObjectList<TBanner>()), R"({"ownsObjects":true,"listHelper":[]})");
    // the same text through the toolkit's writer: lower-case hexadecimal digits, "/" escaped alike
    TJsonObject o;
    JsonPut(o, "descricao", "a\xC3\xA7/b");
    // The toolkit's general writer uses lower-case hex digits, so only the record writer gives the
    // upper-case form that the golden texts expect.
    EXPECT_EQ(JsonToString(o), R"({"descricao":"a\u00e7\/b"})");
}

// Reals are written with at most 15 significant digits and no trailing zeros. 2/3 gives
// "0.666666666666667", 1e20 is written in exponent form as "1E20", and zero as "0".
TEST(RecordJson, RealsAndTimesOfDayAsNumbers) {
    struct Case {
        double value;
        const char* expected;
    };
    for (const Case c : {Case{10, "10"}, Case{12.5, "12.5"}, Case{0.1, "0.1"}, Case{-7.25, "-7.25"},
                         Case{2.0 / 3.0, "0.666666666666667"}, Case{1e20, "1E20"}, Case{0, "0"}}) {
        TFreteRaio f;
        f.SetDe(c.value);
        // Because of the rfind at position 0, the text must start with the id and the value, and
        // "ate":0 must follow it, so the number is checked whole and in its place.
        EXPECT_EQ(ObjectToJson(f).rfind(std::string(R"({"id":0,"de":)") + c.expected + R"(,"ate":0,)", 0), 0u)
            << ObjectToJson(f);
    }
    struct TimeCase {
        TDateTime time;
        const char* expected;
    };
    // Times of day are written as fractions: 12:00 gives 0.5, 6:00 gives 0.25 and midnight gives
    // 0.
    for (const TimeCase c : {TimeCase{EncodeTime(12, 0, 0), "0.5"}, TimeCase{EncodeTime(14, 30, 0), "0.604166666666667"},
                             TimeCase{EncodeTime(0, 0, 0), "0"}, TimeCase{EncodeTime(6, 0, 0), "0.25"}}) {
        TSecao s;
        s.SetHrCancelamento(c.time);
        // The search includes the neighbouring keys, so the value is matched whole and not as part
        // of a longer number.
        EXPECT_NE(ObjectToJson(s).find(std::string(R"(,"hrCancelamento":)") + c.expected + R"(,"web":"",)"),
                  std::string::npos)
            << ObjectToJson(s);
    }
}

// ---- reading ---------------------------------------------------------------------------------

TEST(RecordJson, ReadsMembersWithoutRegardToCase) {
    // "ID" and "IDSERVIDOR" match the fields "id" and "idServidor".
    auto list = JsonToList<TBanner>(R"({"ownsObjects":true,"listHelper":[{"ID":5,"IDSERVIDOR":7},{"id":6}]})");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->Count(), 2u);
    EXPECT_EQ((*list)[0].Id(), 5);
    EXPECT_EQ((*list)[0].IdServidor(), 7);
    EXPECT_EQ((*list)[1].Id(), 6);
    // A field without a member keeps its constructor's value: 0 here, and "N" for cliente below.
    EXPECT_EQ((*list)[1].IdServidor(), 0);
    // members that name no field are ignored; fields without a member keep their defaults
    EXPECT_EQ((*list)[1].Cliente(), "N");
}

TEST(RecordJson, ReadsTheItemsVariant) {
    // When "items" comes right after "listHelper", it supplies the records instead. The non-object
    // 2 in "listHelper" therefore raises no error.
    auto list = JsonToList<TBanner>(
        R"({"ownsObjects":true,"listHelper":[2],"items":[{"id":1,"descricao":"um"},{"id":2,"Descricao":"dois"}]})");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->Count(), 2u);
    EXPECT_EQ((*list)[0].Descricao(), "um");
    EXPECT_EQ((*list)[1].Id(), 2);
    EXPECT_EQ((*list)[1].Descricao(), "dois");
    // "items" counts only right after "listHelper"
    auto other = JsonToList<TBanner>(R"({"items":[{"id":9}],"listHelper":[{"id":1}]})");
    ASSERT_EQ(other->Count(), 1u);
    EXPECT_EQ((*other)[0].Id(), 1);
}

// Offsets are turned into UTC and may change the day. 22:30 at -03:00 becomes 01:30 the next day,
// and 01:30 at +02:00 becomes 23:30 the day before. A text without a zone, or with Z, is taken as
// it stands, and a date alone means midnight.
TEST(RecordJson, ReadsIsoDatesKeepingZAndConvertingOffsets) {
    struct Case {
        const char* text;
        TDateTime expected;
    };
    for (const Case c : {Case{"2025-03-05T22:30:00.000Z", EncodeDateTime(2025, 3, 5, 22, 30, 0)},
                         Case{"2025-03-05T22:30:00", EncodeDateTime(2025, 3, 5, 22, 30, 0)},
                         Case{"2025-03-05", EncodeDate(2025, 3, 5)},
                         Case{"2025-03-05T22:30:00.250-03:00", EncodeDateTime(2025, 3, 6, 1, 30, 0, 250)},
                         Case{"2025-03-06T01:30:00+02:00", EncodeDateTime(2025, 3, 5, 23, 30, 0)},
                         Case{"1899-12-30T00:00:00.000Z", TDateTime()}}) {
        // Each text goes into a TSecao's dtCancelamento inside the list envelope.
        auto list = JsonToList<TSecao>(Wrap(std::string(R"({"dtCancelamento":")") + c.text + "\"}"));
        ASSERT_EQ(list->Count(), 1u);
        // Compares the written ISO texts rather than the raw values, so both sides are shown to
        // the millisecond when the check fails.
        EXPECT_EQ(DateTimeToIsoZ((*list)[0].DtCancelamento()), DateTimeToIsoZ(c.expected)) << c.text;
    }
    // A day/month/year text is not ISO 8601 and is refused.
    EXPECT_THROW(JsonToList<TSecao>(Wrap(R"({"dtCancelamento":"05/03/2025"})")), EConvertError);
}

TEST(RecordJson, EmptyTextAndNullGiveNoList) {
    // Empty text, blanks and null give a null list pointer, not an error and not an empty list.
    for (const char* text : {"", "   ", "null", " null\n"}) EXPECT_EQ(JsonToList<TBanner>(text), nullptr) << text;
    // An empty envelope gives a list with no items, which is different from no list.
    auto empty = JsonToList<TBanner>(R"({"ownsObjects":true,"listHelper":[]})");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->Count(), 0u);
}

TEST(RecordJson, RefusesTextThatIsNotAJsonObject) {
    // A bare array, plain text, a cut-off object, a number and a string are all refused: only a
    // JSON object can hold a list.
    for (const char* text : {"[]", R"([{"id":1}])", "Erro interno", "{\"ownsObjects\":true,", "42", "\"x\""})
        EXPECT_THROW(JsonToList<TBanner>(text), EConvertError) << text;
    // a value of the wrong form for its field
    EXPECT_THROW(JsonToList<TBanner>(Wrap(R"({"id":"cinco"})")), EConvertError);
    // An integer field does not accept a real with a fraction, nor a numeric text.
    EXPECT_THROW(JsonToList<TBanner>(Wrap(R"({"id":1.5})")), EConvertError);
    EXPECT_THROW(JsonToList<TBanner>(Wrap(R"({"descricao":[1]})")), EConvertError);
    // An item of "listHelper" that is not an object is refused.
    EXPECT_THROW(JsonToList<TBanner>(R"({"listHelper":[1]})"), EConvertError);
}

// Each case reads a one-item TPedidoSinc list and records the error message, or "" when the value
// is read.
TEST(RecordJson, DateAndTimeNumbersOutsideTheCalendarAreRefusedNamingTheField) {
    // Dates, date-times and times of day given as numbers (days since the zero date), and reals:
    // what has no calendar moment, or is no finite number, is refused with the field's name.
    struct Case {
        std::string member;   // of a TPedidoSinc (FData: date, FHora: time, FDtCancelamento: date-time)
        std::string message;  // "" when the value is read
    };
    // The upper limit is 2958466: 2958465.9999 is still read but 2958466 is not. The lower limit
    // is -693594: -693593.5 is read but -693594 is not. Infinities and NaN, given as texts or
    // through overflowing exponents such as 1e999, get the "Number out of range" message. An
    // offset that moves a date past either end of the calendar makes the ISO text itself invalid.
    const Case cases[] = {
        {R"("hora":1e308)", "Date and time value 1E308 out of range for field FHora of TPedidoSinc"},
        {R"("hora":-1e308)", "Date and time value -1E308 out of range for field FHora of TPedidoSinc"},
        {R"("data":1e999)", "Number out of range for field FData of TPedidoSinc"},
        {R"("hora":"nan")", "Number out of range for field FHora of TPedidoSinc"},
        {R"("dtCancelamento":2958466)",
         "Date and time value 2958466 out of range for field FDtCancelamento of TPedidoSinc"},
        {R"("dtCancelamento":-693594)",
         "Date and time value -693594 out of range for field FDtCancelamento of TPedidoSinc"},
        {R"("total":"-inf")", "Number out of range for field FTotal of TPedidoSinc"},
        {R"("total":-1e999)", "Number out of range for field FTotal of TPedidoSinc"},
        {R"("dtCancelamento":"9999-12-31T23:00:00-03:00")",
         R"(Invalid ISO 8601 date "9999-12-31T23:00:00-03:00" for field FDtCancelamento of TPedidoSinc)"},
        {R"("dtCancelamento":"0001-01-01T01:00:00+02:00")",
         R"(Invalid ISO 8601 date "0001-01-01T01:00:00+02:00" for field FDtCancelamento of TPedidoSinc)"},
        // the first and last moments of the calendar are read
        {R"("dtCancelamento":2958465.9999)", ""},
        {R"("dtCancelamento":-693593.5)", ""},
        {R"("hora":0.75)", ""},
    };
    for (const Case& c : cases) {
        std::string error;
        try {
            // Wrap is called with the member in braces, so each case is a single-item list with
            // one member set.
            const auto list = JsonToList<TPedidoSinc>(Wrap("{" + c.member + "}"));
            ASSERT_EQ(list->Count(), 1u);
            // a value read is one every writer can use
            EXPECT_FALSE(ObjectToJson(*list).empty());
        } catch (const EConvertError& e) {
            // The message is compared exactly, so its wording, the field's member name and the
            // class name are all part of the checked behaviour.
            error = e.what();
        }
        // A value that is read leaves error as "", which matches the cases with an empty message.
        EXPECT_EQ(error, c.message) << c.member;
    }
    // -693593.5 is read as noon on the first day of the calendar: the negative whole part gives
    // the day and the fraction gives the time of day.
    auto last = JsonToList<TPedidoSinc>(Wrap(R"({"dtCancelamento":-693593.5})"));
    EXPECT_EQ(DateTimeToIsoZ((*last)[0].DtCancelamento()), "0001-01-01T12:00:00.000Z");
}

// ---- the streaming reader against the tree reader ---------------------------------------------

namespace {

// What a reader makes of the text: the list written back, "no list", or the error's message.
template <class T, class Read>
std::string Outcome(Read read, const std::string& text) {
    // The three readers are compared on this one string, so the text of the error message must
    // match too, not only the fact that an error occurred.
    try {
        auto list = read(text);
        // A list is shown by writing it again, so records that differ in any field give different
        // outcome strings.
        return list ? "list " + ObjectToJson(*list) : "no list";
    } catch (const EConvertError& e) {
        return std::string("error ") + e.what();
    }
}

// The streaming reader used directly, each candidate member's items going to a list of its
// own, the list named by Result taken: as SiteRequestData's readers are used.
template <class T>
std::unique_ptr<TObjectList<T>> ByCandidates(const std::string& text) {
    // A sink that moves each record handed to it into a new record owned by its own list.
    struct ListSink : TRecordSink {
        TObjectList<T> List;
        // The void pointer points to the reader's T record, and its contents are moved into the
        // new list item.
        void Add(void* r) override { List.Add(std::make_unique<T>(std::move(*static_cast<T*>(r)))); }
    };
    // Blank input is handled here, giving no list as the tree reader does.
    if (Trim(text).empty()) return nullptr;
    // The factory makes one sink per candidate member that may hold the items ("listHelper" or
    // "items").
    TRecordListStream<T> reader([] { return std::make_unique<ListSink>(); });
    TJsonStreamParser parser(reader, 64);
    try {
        // The whole text is written in one call, then Finish reports input that ends too early.
        parser.Write(text);
        parser.Finish();
    } catch (const EConvertError&) {
        // Any parse error is replaced with the tree reader's message for text that is not an
        // object, so the outcome strings can be compared.
        throw EConvertError("The input value is not a valid Object");
    }
    // Input that is well-formed JSON but gives no list (for example a bare null) returns null
    // here, as the tree reader does.
    if (!reader.IsList()) return nullptr;
    auto out = std::make_unique<TObjectList<T>>();
    // Result is the sink the reader chose. If it is null, there were no candidate items and the
    // list stays empty.
    if (auto* sink = static_cast<ListSink*>(reader.Result())) {
        // Count is the reader's own count of items in the chosen member and must equal what that
        // sink received.
        EXPECT_EQ(reader.Count(), sink->List.Count());
        *out = std::move(sink->List);
    }
    return out;
}

// Reads the same text through the tree reader, the streamed wrapper and the candidate sinks. The
// outcome string of each must be the same.
template <class T>
void ExpectSameReading(const std::string& text) {
    // The tree reader is the reference: the other two readers must give exactly its outcome.
    const std::string byTree = Outcome<T>([](const std::string& t) { return JsonToList<T>(t); }, text);
    const std::string streamed = Outcome<T>([](const std::string& t) { return JsonToListStreamed<T>(t); }, text);
    const std::string byCandidates = Outcome<T>([](const std::string& t) { return ByCandidates<T>(t); }, text);
    EXPECT_EQ(streamed, byTree) << text;
    EXPECT_EQ(byCandidates, byTree) << text;
}

}  // namespace

TEST(RecordJsonStream, ReadsWhatTheTreeReaderReads) {
    const std::vector<std::string> banners = {
        "",
        " ",
        "null",
        "[]",
        "42",
        "\"x\"",
        "Erro interno",
        "{",
        R"({"ownsObjects":true,)",
        R"({})",
        R"({"ownsObjects":true})",
        R"({"listHelper":null})",
        R"({"listHelper":[]})",
        R"({"listHelper":{"id":1}})",
        R"({"listHelper":"x"})",
        R"({"listHelper":[1]})",
        R"({"listHelper":[[]]})",
        R"({"listHelper":[null]})",
        R"({"listHelper":[{"id":1},2,{"id":"x"}]})",
        R"({"listHelper":[{"id":"x"},2]})",
        // member names in any case; unknown members; the same name twice (first place, last value)
        R"({"LISTHELPER":[{"ID":5,"IDSERVIDOR":7,"nada":[1,{"a":2}]},{"id":6}]})",
        R"({"listHelper":[{"id":1,"descricao":"um","id":2}]})",
        R"({"listHelper":[{"id":1,"ID":2,"id":3}]})",
        R"({"listHelper":[{"descricao":{},"descricao":"ok"}]})",
        R"({"listHelper":[{"descricao":"ok","descricao":{}}]})",
        R"({"listHelper":[{"id":null,"descricao":null}]})",
        // a text field's name in several spellings, texts and other values among them
        R"({"listHelper":[{"descricao":"a","DESCRICAO":"b","descricao":"c"}]})",
        R"({"listHelper":[{"DESCRICAO":"a","descricao":"b","DESCRICAO":"c","Descricao":"d"}]})",
        R"({"listHelper":[{"descricao":"a","Descricao":5,"link":"x"}]})",
        R"({"listHelper":[{"descricao":"a","descricao":5},{"descricao":5,"descricao":"a"}]})",
        R"({"listHelper":[{"descricao":"a","DESCRICAO":{},"descricao":"c"}]})",
        R"({"listHelper":[{"descricao":"a","id":"x","descricao":"b"},{"descricao":"c"}]})",
        R"({"listHelper":[{"link":"a","descricao":"b","LINK":"c","link":"d"},{"link":"e"}]})",
        // which member holds the items
        R"({"ownsObjects":true,"listHelper":[2],"items":[{"id":1},{"id":2}]})",
        R"({"items":[{"id":9}],"listHelper":[{"id":1}]})",
        R"({"listHelper":[{"id":1}],"x":0,"items":[{"id":9}]})",
        R"({"listHelper":[{"id":1}],"listHelper":[{"id":2}]})",
        R"({"listHelper":[{"id":1}],"items":[{"id":2}],"listHelper":[{"id":3}]})",
        R"({"listhelper":[{"id":1}],"listHelper":[{"id":2}]})",
        R"({"listHelper":"x","ITEMS":[{"id":4}]})",
        R"({"listHelper":[{"id":1}],"items":"x"})",
        R"({"listHelper":[{"id":1}],"items":null})",
        R"({"items":[{"id":1}]})",
        // values of every form for every kind of field
        R"({"listHelper":[{"id":"12","ordem":12.0,"descricao":12.5,"eliminado":true,"link":-0.0,"filial":1e3}]})",
        R"({"listHelper":[{"id":1.5}]})",
        R"({"listHelper":[{"id":2147483648}]})",
        R"({"listHelper":[{"id":18446744073709551615}]})",
        R"({"listHelper":[{"id":"1e2"}]})",
        R"({"listHelper":[{"id":true}]})",
        R"({"listHelper":[{"descricao":[1]}]})",
        "{\"listHelper\":[{\"descricao\":\"a\\u0000b\",\"link\":\"S\\u00e3o\\/x\"}]}",
    };
    // Each text is checked on its own, so a failure names the text that caused it.
    for (const auto& t : banners) ExpectSameReading<TBanner>(t);

    // TTipos adds dates with offsets, number dates, 64-bit bounds, booleans as text and object
    // references, including one set twice.
    const std::vector<std::string> others = {
        // dates and times; an object reference; 64-bit integers and booleans
        R"({"listHelper":[{"momento":"2025-03-05T22:30:00.250-03:00","grande":-9007199254740993,"ativo":true}]})",
        R"({"listHelper":[{"momento":"05/03/2025"}]})", "{\"listHelper\":[{\"momento\":\"x\\u0000y\"}]}",
        R"({"listHelper":[{"momento":45000.5,"ativo":"true"}]})",
        R"({"listHelper":[{"banner":{"id":5,"link":"a\/b","ID":6},"Banner":null}]})",
        R"({"listHelper":[{"banner":{"id":5},"banner":null}]})", R"({"listHelper":[{"banner":[1]}]})",
        R"({"listHelper":[{"banner":3}]})", R"({"listHelper":[{"banner":{"id":"x"}}]})",
        R"({"listHelper":[{"grande":9223372036854775808}]})", R"({"listHelper":[{"grande":1e19}]})",
    };
    for (const auto& t : others) ExpectSameReading<TTipos>(t);

    // Persons add a nested list given as null, as an array, as a number, repeated, or with a bad
    // item inside it.
    const std::vector<std::string> persons = {
        R"({"listHelper":[{"id":1,"nome":"Ana","hr_cancelamento":0.5,"pessoaPreco":{"ownsObjects":true,)"
        R"("listHelper":[{"id":3,"preco":1.5},{"id":4,"PRECO":"2"}]},"dt_nascimento":"1990-07-15T00:00:00.000Z"}]})",
        R"({"listHelper":[{"pessoaPreco":null},{"pessoaPreco":{"listHelper":[{"id":1}]},"pessoaPreco":{}}]})",
        R"({"listHelper":[{"pessoaPreco":[1]}]})", R"({"listHelper":[{"pessoaPreco":5}]})",
        R"({"listHelper":[{"pessoaPreco":{"listHelper":[{"preco":"x"}]}}]})",
        R"({"listHelper":[{"sCliente":"S","SCLIENTE":"X","fsCliente":"Y"}]})",
    };
    for (const auto& t : persons) ExpectSameReading<TPessoa>(t);

    // a long list of full records, and the same list with every text escaped
    TObjectList<TPessoa> list;
    // 300 persons, each filled in full, with a distinct id and one price of i * 0.1. This gives a
    // long text full of escapes.
    for (int i = 0; i < 300; ++i) {
        TPessoa& p = list.Add();
        FillTelling(TPessoa::RecordInfo(), &p);
        p.SetId(i);
        TPessoaPreco preco;
        preco.SetId(i);
        preco.SetPreco(i * 0.1);
        p.AdicionarPessoaPreco(preco);
    }
    // Written once and used both as input and as the expected output of the round trip below.
    const std::string text = ObjectToJson(list);
    ExpectSameReading<TPessoa>(text);
    auto back = JsonToListStreamed<TPessoa>(text);
    ASSERT_NE(back, nullptr);
    // Streamed reading followed by writing must rebuild the exact text.
    EXPECT_EQ(ObjectToJson(*back), text);
}

TEST(RecordJsonStream, ItemsGoToTheSinkOneByOneAndTheChosenSinkIsNamed) {
    // a sink that records the ids it receives
    struct Ids : TRecordSink {
        // Keeps the ids in the order the reader passed them in.
        std::vector<int> Got;
        // The void pointer is the reader's TBanner, read only for its id.
        void Add(void* r) override { Got.push_back(static_cast<TBanner*>(r)->Id()); }
    };
    std::vector<Ids*> sinks;
    // Each sink the factory makes is also kept here, so the test can tell which member it served.
    TRecordListStream<TBanner> reader([&]() -> std::unique_ptr<TRecordSink> {
        auto s = std::make_unique<Ids>();
        sinks.push_back(s.get());
        return s;
    });
    TJsonStreamParser parser(reader);
    // "listHelper" and "items" each get a sink and receive their records as they are read. "other"
    // is not a candidate and gets no sink.
    parser.Write(R"({"listHelper":[{"id":1},{"id":2}],"items":[{"id":3}],"other":[{"id":4}]})");
    parser.Finish();
    // Two sinks means one per candidate member.
    ASSERT_EQ(sinks.size(), 2u);
    EXPECT_EQ(sinks[0]->Got, (std::vector<int>{1, 2}));
    EXPECT_EQ(sinks[1]->Got, (std::vector<int>{3}));
    EXPECT_TRUE(reader.IsList());
    // The later "items" member is chosen, so its single record is the result.
    EXPECT_EQ(reader.Result(), sinks[1]);  // "items" right after "listHelper"
    // Count refers to the chosen sink, not to all records read.
    EXPECT_EQ(reader.Count(), 1u);
}

// A person reply read as the download reads it (the parser fed the pieces as they arrive, numbers
// as the toolkit writes them, each item straight into one record) gives, wherever the reply is cut
// in two and cut into pieces of any one size, the persons (or the error) that reading the reply's
// "data" text with the tree reader gives.
TEST(RecordJsonStream, PersonRepliesReadAsTheyArriveGiveWhatTheTextGivesAtEveryCut) {
    // Each data text is read as a complete reply. They cover a full person with escapes and a long
    // real, the same key in two cases, a bad id between good items, "items" after "listHelper", an
    // out-of-range date, a non-array "listHelper" and a bare array.
    const std::vector<std::string> datas = {
        R"({"ownsObjects":true,"listHelper":[{"id":7,"nome":"Jo\u00e3o \"Z\u00e9\"","limite_credito":0.1234567890123456789,)"
        R"("juros":1.50,"crt":2.0,"hr_cancelamento":0.5,"dt_nascimento":"1990-07-15T00:00:00.000Z","filial":"001",)"
        R"("insert":"S","update":"N","obs":"tab\there\nlinha\/\u0000x","pessoaPreco":{"listHelper":[{"id":3,"preco":1e3}]}},)"
        R"({"id":8,"NOME":"Ana","nome":"Bia","idCliente":"12","insert":"N","update":"S","filial":"000"}]})",
        R"({"listHelper":[{"id":1},{"id":"x"},{"id":3}]})",
        R"({"listHelper":[{"id":1}],"items":[{"id":2,"nome":"items"}]})",
        R"({"listHelper":[{"id":1,"dt_nascimento":1e999}]})",
        R"({"listHelper":{"id":1}})",
        R"([{"id":1}])",
    };
    // The same moving sink as in ByCandidates, fixed to TPessoa.
    struct ListSink : TRecordSink {
        TObjectList<TPessoa> List;
        void Add(void* r) override { List.Add(std::make_unique<TPessoa>(std::move(*static_cast<TPessoa*>(r)))); }
    };
    for (const std::string& data : datas) {
        // The reply wraps data as the value of "data", and data is its last member. The closing
        // brace is the only thing after it.
        const std::string reply = R"({"success":true,"data":)" + data + "}";
        // The reply reader pulls out the "data" text. Reading that text with the tree reader gives
        // the expected outcome for every cut below.
        TSiteReplyReader text;
        text.Write(reply);
        const std::string expected = Outcome<TPessoa>(
            [](const std::string& t) { return JsonToList<TPessoa>(t); }, text.Finish().result);
        auto read = [&](const std::vector<std::string_view>& pieces) {
            // the reply's "data" alone is handed on, as the web service client hands it
            TRecordListStream<TPessoa> reader([] { return std::make_unique<ListSink>(); });
            // The number wrapper sits between the parser and the record reader, as in the download
            // path.
            TJsonWrittenNumbers numbers(reader);
            TJsonStreamParser parser(numbers);
            // data ends one character before the end of the reply, so its start is the reply's
            // length minus data's length minus 1.
            const size_t from = reply.size() - data.size() - 1;  // the value of "data"
            // the cuts fall where they fell in the reply
            size_t at = 0;
            for (std::string_view p : pieces) {
                // Each piece is clipped to the range [from, from + data.size()). With data at
                // 40..90 and a piece at 30..50, only 40..50 is written.
                const size_t b = std::max(at, from), e = std::min(at + p.size(), from + data.size());
                // Only the part of the piece that falls inside data is written. Pieces wholly
                // outside it write nothing.
                if (b < e) parser.Write(reply.data() + b, e - b);
                at += p.size();
            }
            try {
                // Finish is inside the try because errors may come from the pieces already written
                // or from an ending too early.
                parser.Finish();
                if (!reader.IsList()) return std::string("no list");
                auto out = std::make_unique<TObjectList<TPessoa>>();
                // A list with no chosen sink is written as empty, the same as in ByCandidates.
                if (auto* sink = static_cast<ListSink*>(reader.Result())) *out = std::move(sink->List);
                return "list " + ObjectToJson(*out);
            } catch (const EConvertError& e) {
                return std::string("error ") + e.what();
            }
        };
        // Every cut from 0 to the full length is tried, the empty pieces at either end included.
        for (size_t cut = 0; cut <= reply.size(); ++cut)
            ASSERT_EQ(read({std::string_view(reply).substr(0, cut), std::string_view(reply).substr(cut)}), expected)
                << data << "\ncut at " << cut;
        // Piece sizes from 1 to 64. A size of 1 feeds data to the parser one byte at a time.
        for (size_t piece = 1; piece <= 64; ++piece) {
            std::vector<std::string_view> pieces;
            // The last piece may be shorter than the rest. substr clips it to the end of the
            // reply.
            for (size_t at = 0; at < reply.size(); at += piece)
                pieces.push_back(std::string_view(reply).substr(at, piece));
            ASSERT_EQ(read(pieces), expected) << data << "\npieces of " << piece;
        }
    }
}
