#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "shared/DBConnection.h"

namespace qv {

// The data module of the ERP's picture columns. Each read goes through the connection the caller
// attaches for it; each gives nullopt when the row has no picture or there is no such row.
class TdtmClient {
public:
    // The photo of the group with this ID (GRUPO.FOTO).
    std::optional<std::string> GrupoFoto(IDBConnection& con, int64_t id) const;
    // The image of the product photo with this ID (PRODUTO_FOTO.FOTO_SITE).
    std::optional<std::string> ProdutoFotoSite(IDBConnection& con, int64_t id) const;
    // The picture of the section with this ID (SECAO.FOTO).
    std::optional<std::string> SecaoFoto(IDBConnection& con, int64_t id) const;
    // The picture of the banner with this ID (BANNER.FOTO).
    std::optional<std::string> BannerFoto(IDBConnection& con, int64_t id) const;
    // The picture of the manufacturer with this ID (FABRICANTE.FOTO).
    std::optional<std::string> FabricanteFoto(IDBConnection& con, int64_t id) const;

private:
    static std::optional<std::string> Read(IDBConnection& con, const char* sql, const char* column,
                                           int64_t id);
};

}  // namespace qv
