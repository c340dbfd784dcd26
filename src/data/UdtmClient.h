#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "shared/DBConnection.h"

namespace qv {

// The data module of the ERP's picture columns. Each read goes through the connection the caller
// attaches for it.
class TdtmClient {
public:
    // The photo of the group with this ID (GRUPO.FOTO); nullopt when the row has no photo or
    // there is no such row.
    std::optional<std::string> GrupoFoto(IDBConnection& con, int64_t id) const;
    // The image of the product photo with this ID (PRODUTO_FOTO.FOTO_SITE); nullopt when the row
    // has no image or there is no such row.
    std::optional<std::string> ProdutoFotoSite(IDBConnection& con, int64_t id) const;
};

}  // namespace qv
