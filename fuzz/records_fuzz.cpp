// The JSON-to-list readers of every record class. The first byte picks the class, the rest is the
// text. Oracles: nothing but EConvertError escapes the readers; the streaming reader makes of the
// text what the tree reader makes of it (the same list, no list, or the same error); and a list
// read is one every writer can use: written, read back and written again it gives the same text.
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
#include "shared/RecordJsonStream.h"

namespace {

using namespace qv;
using qvfuzz::Check;

// What a reader makes of the text: the list it read as written, no list, or its error.
template <class T, class Read>
std::string Outcome(Read read, std::string_view text) {
    try {
        const std::unique_ptr<TObjectList<T>> list = read(text);
        return list ? "list " + ObjectToJson(*list) : "no list";
    } catch (const EConvertError& e) {
        return std::string("error ") + e.what();
    }
}

template <class T>
void ReadAs(std::string_view text) {
    const std::string& name = T::RecordInfo().ClassName();
    // the streaming reader (as the downloads read their replies) makes of it what the tree
    // reader makes of it
    const std::string byTree = Outcome<T>([](std::string_view t) { return JsonToList<T>(t); }, text);
    const std::string streamed =
        Outcome<T>([](std::string_view t) { return JsonToListStreamed<T>(t); }, text);
    Check(streamed == byTree,
          name + ": the streaming reader reads another list:\n" + byTree + "\n" + streamed);

    std::unique_ptr<TObjectList<T>> list;
    try {
        list = JsonToList<T>(text);
    } catch (const EConvertError&) {
        return;
    }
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
