#include "data/UdtmClient.h"

namespace qv {

std::optional<std::string> TdtmClient::GrupoFoto(IDBConnection& con, int64_t id) const {
    auto q = con.GetQruery();
    q->SetSQL("SELECT FOTO FROM GRUPO WHERE ID = :ID");
    q->ParamByName("ID").AsInteger(id);
    q->Open();
    if (q->Eof() || q->FieldByName("FOTO").IsNull()) return std::nullopt;
    return q->FieldByName("FOTO").AsBytes();
}

std::optional<std::string> TdtmClient::ProdutoFotoSite(IDBConnection& con, int64_t id) const {
    auto q = con.GetQruery();
    q->SetSQL("SELECT FOTO_SITE FROM PRODUTO_FOTO WHERE ID = :ID");
    q->ParamByName("ID").AsInteger(id);
    q->Open();
    if (q->Eof() || q->FieldByName("FOTO_SITE").IsNull()) return std::nullopt;
    return q->FieldByName("FOTO_SITE").AsBytes();
}

}  // namespace qv
