// The JSON-to-list reader of every record class. The first byte picks the class, the rest is the
// text. Oracles: nothing but EConvertError escapes the reader, and a list read is one every writer
// can use: written, read back and written again it gives the same text.
#include <functional>
#include <memory>

#include "FuzzSupport.h"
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
#include "shared/Exceptions.h"
#include "shared/RecordJson.h"

namespace {

using namespace qv;
using qvfuzz::Check;

template <class T>
void ReadAs(std::string_view text) {
    std::unique_ptr<TObjectList<T>> list;
    try {
        list = JsonToList<T>(text);
    } catch (const EConvertError&) {
        return;
    }
    const std::string& name = T::RecordInfo().ClassName();
    if (!list) return;
    const std::string once = ObjectToJson(*list);
    std::unique_ptr<TObjectList<T>> again;
    try {
        again = JsonToList<T>(once);
    } catch (const EConvertError& e) {
        qvfuzz::Finding(name + ": the text written cannot be read back: " + e.what() + "\n" + once);
    }
    Check(again && again->Count() == list->Count(), name + ": the list read back differs in length");
    const std::string twice = ObjectToJson(*again);
    Check(twice == once, name + ": written twice the text changes:\n" + once + "\n" + twice);

    // one record read on its own, from the first item
    if (list->Count() > 0) {
        const std::string first = ObjectToJson((*list)[0]);
        T rec;
        try {
            Check(JsonToObject(first, rec), name + ": a record's text reads as nothing");
        } catch (const EConvertError& e) {
            qvfuzz::Finding(name + ": a record's text cannot be read back: " + e.what());
        }
        Check(ObjectToJson(rec) == first, name + ": a record read back writes another text");
    }
}

using TReader = void (*)(std::string_view);
const TReader kReaders[] = {
    &ReadAs<TSecao>,
    &ReadAs<TGrupo>,
    &ReadAs<TFrete>,
    &ReadAs<TFreteRaio>,
    &ReadAs<TBanner>,
    &ReadAs<TCupomDesconto>,
    &ReadAs<TFabricante>,
    &ReadAs<TGrupoAcompanhamento>,
    &ReadAs<TParametro>,
    &ReadAs<TPessoa>,
    &ReadAs<TPessoaPreco>,
    &ReadAs<TProduto>,
    &ReadAs<TProdutoFoto>,
    &ReadAs<TProdutoCodigo>,
    &ReadAs<TProdutoAcompanhamento>,
    &ReadAs<TPedidoSinc>,
    &ReadAs<TPedidoProduto>,
    &ReadAs<TPedidoProdutoAcompanhamento>,
};
constexpr size_t kClasses = sizeof kReaders / sizeof kReaders[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    kReaders[data[0] % kClasses](qvfuzz::Text(data + 1, size - 1));
    return 0;
}
