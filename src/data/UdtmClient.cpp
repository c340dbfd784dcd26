/*
 * Reads one picture column from a single row of several tables. Each public method passes its
 * SELECT text and column name to the static Read, which runs the query on the caller's connection
 * and returns the bytes.
 */
#include "data/UdtmClient.h"

namespace qv {

std::optional<std::string> TdtmClient::Read(IDBConnection& con, const char* sql, const char* column,
                                            int64_t id) {
    auto q = con.GetQruery();
    q->SetSQL(sql);
    // Every SQL string passed in must name its parameter :ID for this binding to apply.
    q->ParamByName("ID").AsInteger(id);
    q->Open();
    // Eof is checked first, so field access never runs on an empty result. A missing row and a
    // null picture both give nullopt.
    if (q->Eof() || q->FieldByName(column).IsNull()) return std::nullopt;
    return q->FieldByName(column).AsBytes();
}

std::optional<std::string> TdtmClient::GrupoFoto(IDBConnection& con, int64_t id) const {
    return Read(con, "SELECT FOTO FROM GRUPO WHERE ID = :ID", "FOTO", id);
}

std::optional<std::string> TdtmClient::ProdutoFotoSite(IDBConnection& con, int64_t id) const {
    return Read(con, "SELECT FOTO_SITE FROM PRODUTO_FOTO WHERE ID = :ID", "FOTO_SITE", id);
}

std::optional<std::string> TdtmClient::SecaoFoto(IDBConnection& con, int64_t id) const {
    return Read(con, "SELECT FOTO FROM SECAO WHERE ID = :ID", "FOTO", id);
}

std::optional<std::string> TdtmClient::BannerFoto(IDBConnection& con, int64_t id) const {
    return Read(con, "SELECT FOTO FROM BANNER WHERE ID = :ID", "FOTO", id);
}

std::optional<std::string> TdtmClient::FabricanteFoto(IDBConnection& con, int64_t id) const {
    return Read(con, "SELECT FOTO FROM FABRICANTE WHERE ID = :ID", "FOTO", id);
}

}  // namespace qv
