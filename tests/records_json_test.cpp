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
#include "records/Secao.h"
#include "shared/DateTime.h"
#include "shared/Exceptions.h"
#include "shared/RecordJson.h"

using namespace qv;

namespace {

// A text with a non-ASCII letter, a slash and a quote, and how the routine writes it.
const std::string kText = "Se\xC3\xA7\xC3\xA3o \"Doces/Bolos\"";
const std::string kTextJson = R"("Se\u00E7\u00E3o \"Doces\/Bolos\"")";

std::string Wrap(const std::string& items) { return R"({"ownsObjects":true,"listHelper":[)" + items + "]}"; }

// The golden check for one record class: the record writes exactly the expected text, a list
// of it writes the list object, and reading that list object back gives an equal record.
template <class T>
void ExpectGolden(const T& rec, const std::string& expected) {
    EXPECT_EQ(ObjectToJson(rec), expected);
    const std::string listText = Wrap(expected);
    auto back = JsonToList<T>(listText);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->Count(), 1u);
    EXPECT_TRUE((*back)[0] == rec) << "read back differs: " << ObjectToJson((*back)[0]);
    EXPECT_EQ(ObjectToJson(*back), listText);
}

// The fields every registration record ends with, set to telling values, and their text.
template <class T>
void SetTail(T& r) {
    r.SetInsert("S");
    r.SetUpdate("N");
    r.SetCliente("S");
    r.SetServidor("N");
    r.SetFilial("001");
    r.SetIdCliente(44);
    r.SetIdServidor(901);
}
const std::string kTailJson = R"("insert":"S","update":"N","cliente":"S","servidor":"N","filial":"001","idCliente":44,"idServidor":901})";

TSecao FullSecao() {
    TSecao s;
    s.SetId(12);
    s.SetDescricao(kText);
    s.SetEliminado("N");
    s.SetIdUsuarioCancelamento(-3);
    s.SetDtCancelamento(EncodeDate(2025, 3, 5));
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

}  // namespace

// ---- the field table and the key rule ------------------------------------------------------

TEST(RecordJson, KeyRule) {
    struct Case {
        const char* member;
        const char* key;
    };
    for (const Case c : {Case{"FIdImpressora", "idImpressora"}, Case{"FFotoDescricao2", "fotoDescricao2"},
                         Case{"FIdServidor", "idServidor"}, Case{"FSITE_HOST_MYSQL", "sITE_HOST_MYSQL"},
                         Case{"FsCliente", "sCliente"}, Case{"FTx_Entrega", "tx_Entrega"},
                         Case{"FId_Usuario_Cancelamento", "id_Usuario_Cancelamento"}, Case{"FF", "f"},
                         Case{"fNome", "nome"}, Case{"Nome", "nome"}})
        EXPECT_EQ(JsonKeyOfField(c.member), c.key) << c.member;
}

TEST(RecordJson, FieldTableCarriesNamesKeysColumnsAndTypes) {
    const TRecordInfo& info = TSecao::RecordInfo();
    ASSERT_EQ(info.FieldCount(), 18u);
    EXPECT_EQ(info.Field(0).Name, "FId");
    EXPECT_EQ(info.Field(0).Key, "id");
    EXPECT_EQ(info.Field(0).Column, "ID");
    EXPECT_EQ(info.Field(3).Key, "idUsuarioCancelamento");
    EXPECT_EQ(info.Field(3).Column, "ID_USUARIO_CANCELAMENTO");
    EXPECT_EQ(info.Field(4).Type, TRecordFieldType::Date);
    EXPECT_EQ(info.Field(5).Type, TRecordFieldType::Time);
    EXPECT_EQ(info.Field(7).Column, "");  // foto: not filled
    EXPECT_EQ(info.Field(17).Name, "FIdServidor");
    EXPECT_EQ(info.FindByKey("IDSERVIDOR"), 17);
    EXPECT_EQ(info.FindByKey("fidservidor"), 17);  // the field named as the key itself
    EXPECT_EQ(info.FindByKey("nada"), -1);
}

// ---- golden texts, one per record class ----------------------------------------------------

TEST(RecordJsonGolden, TSecao) {
    ExpectGolden(
        FullSecao(),
        R"({"id":12,"descricao":"Se\u00E7\u00E3o \"Doces\/Bolos\"","eliminado":"N","idUsuarioCancelamento":-3,)"
        R"("dtCancelamento":"2025-03-05T00:00:00.000Z","hrCancelamento":0.604166666666667,"web":"S","foto":"",)"
        R"("fotoDescricao":"secao_12.jpg","fotoDescricao2":"tab\there","ordemExibicaoSite":7,"insert":"S",)"
        R"("update":"N","cliente":"S","servidor":"N","filial":"001","idCliente":44,"idServidor":901})");
}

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

// ---- writing edge cases ----------------------------------------------------------------------

TEST(RecordJson, NewRecordWritesEmptyTextsZeroDateAndDefaults) {
    EXPECT_EQ(ObjectToJson(TSecao()),
              R"({"id":0,"descricao":"","eliminado":"","idUsuarioCancelamento":0,)"
              R"("dtCancelamento":"1899-12-30T00:00:00.000Z","hrCancelamento":0,"web":"","foto":"",)"
              R"("fotoDescricao":"","fotoDescricao2":"","ordemExibicaoSite":0,"insert":"","update":"",)"
              R"("cliente":"N","servidor":"N","filial":"","idCliente":0,"idServidor":0})");
}

TEST(RecordJson, ListOfOneWritesUpperCaseEscapes) {
    TObjectList<TBanner> list;
    list.Add().SetDescricao("a\xC3\xA7/b");
    const std::string text = ObjectToJson(list);
    EXPECT_NE(text.find(R"("descricao":"a\u00E7\/b")"), std::string::npos) << text;
    EXPECT_EQ(text.rfind(R"({"ownsObjects":true,"listHelper":[{"id":0,)", 0), 0u) << text;
    EXPECT_EQ(ObjectToJson(TObjectList<TBanner>()), R"({"ownsObjects":true,"listHelper":[]})");
}

// ---- reading ---------------------------------------------------------------------------------

TEST(RecordJson, ReadsMembersWithoutRegardToCase) {
    auto list = JsonToList<TBanner>(R"({"ownsObjects":true,"listHelper":[{"ID":5,"IDSERVIDOR":7},{"id":6}]})");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->Count(), 2u);
    EXPECT_EQ((*list)[0].Id(), 5);
    EXPECT_EQ((*list)[0].IdServidor(), 7);
    EXPECT_EQ((*list)[1].Id(), 6);
    EXPECT_EQ((*list)[1].IdServidor(), 0);
    // members that name no field are ignored; fields without a member keep their defaults
    EXPECT_EQ((*list)[1].Cliente(), "N");
}

TEST(RecordJson, ReadsTheItemsVariant) {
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
        auto list = JsonToList<TSecao>(Wrap(std::string(R"({"dtCancelamento":")") + c.text + "\"}"));
        ASSERT_EQ(list->Count(), 1u);
        EXPECT_EQ(DateTimeToIsoZ((*list)[0].DtCancelamento()), DateTimeToIsoZ(c.expected)) << c.text;
    }
    EXPECT_THROW(JsonToList<TSecao>(Wrap(R"({"dtCancelamento":"05/03/2025"})")), EConvertError);
}

TEST(RecordJson, EmptyTextAndNullGiveNoList) {
    for (const char* text : {"", "   ", "null", " null\n"}) EXPECT_EQ(JsonToList<TBanner>(text), nullptr) << text;
    auto empty = JsonToList<TBanner>(R"({"ownsObjects":true,"listHelper":[]})");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->Count(), 0u);
}

TEST(RecordJson, RefusesTextThatIsNotAJsonObject) {
    for (const char* text : {"[]", R"([{"id":1}])", "Erro interno", "{\"ownsObjects\":true,", "42", "\"x\""})
        EXPECT_THROW(JsonToList<TBanner>(text), EConvertError) << text;
    // a value of the wrong form for its field
    EXPECT_THROW(JsonToList<TBanner>(Wrap(R"({"id":"cinco"})")), EConvertError);
    EXPECT_THROW(JsonToList<TBanner>(Wrap(R"({"id":1.5})")), EConvertError);
    EXPECT_THROW(JsonToList<TBanner>(Wrap(R"({"descricao":[1]})")), EConvertError);
    EXPECT_THROW(JsonToList<TBanner>(R"({"listHelper":[1]})"), EConvertError);
}
