// Writing and reading a list of 10,000 fully filled persons (197 fields each, two special prices)
// with the object-to-JSON routine and the JSON-to-list reader, against Boost.JSON's bare parse
// of the same text. Prints megabytes per second each way and the reading/parse ratio.
//
// Reading is measured two ways: JsonToList (every record kept in a list), and the way a
// download reads its reply: the text fed in 16 KiB pieces (as libcurl hands them over) to the
// streaming parser, numbers as the toolkit writes them, each record handed to a sink as soon as
// it ends and then dropped.
#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "records/Pessoa.h"
#include "shared/DateTime.h"
#include "shared/JsonStreamParser.h"
#include "shared/RecordJson.h"
#include "shared/RecordJsonStream.h"

using namespace qv;

namespace {

// Every scalar field set from the record number and the field's position; texts of 10 to 40
// characters with an accented letter and a slash, as real addresses and names carry.
void Fill(TPessoa& p, int n) {
    const TRecordInfo& info = TPessoa::RecordInfo();
    for (size_t i = 0; i < info.FieldCount(); ++i) {
        const TRecordField& f = info.Field(i);
        void* v = f.Ptr(&p);
        const int k = static_cast<int>(i) + n;
        switch (f.Type) {
            case TRecordFieldType::Integer: *static_cast<int32_t*>(v) = k * 37 % 100000; break;
            case TRecordFieldType::Int64: *static_cast<int64_t*>(v) = k * 37LL; break;
            case TRecordFieldType::Real: *static_cast<double*>(v) = (k % 10000) / 100.0 - 7.25; break;
            case TRecordFieldType::Date: *static_cast<TDateTime*>(v) = EncodeDate(1990 + k % 35, 1 + k % 12, 1 + k % 28); break;
            case TRecordFieldType::DateTime:
                *static_cast<TDateTime*>(v) = EncodeDateTime(1990 + k % 35, 1 + k % 12, 1 + k % 28, k % 24, k % 60, k % 59, k % 1000);
                break;
            case TRecordFieldType::Time: *static_cast<TDateTime*>(v) = EncodeTime(k % 24, k % 60, k % 59); break;
            case TRecordFieldType::Boolean: *static_cast<bool*>(v) = k % 2 == 0; break;
            case TRecordFieldType::String: {
                std::string s = "Jo\xC3\xA3o da Concei\xC3\xA7\xC3\xA3o/" + std::to_string(k);
                s.resize(10 + k % 31, 'x');
                *static_cast<std::string*>(v) = std::move(s);
                break;
            }
            default: break;
        }
    }
    TPessoaPreco preco;
    for (int j = 0; j < 2; ++j) {
        preco.SetId(n * 2 + j);
        preco.SetIdPessoa(n);
        preco.SetIdProduto(1000 + j);
        preco.SetPreco(9.9 + j);
        p.AdicionarPessoaPreco(preco);
    }
}

template <class F>
double BestSeconds(int runs, F&& f) {
    double best = 1e9;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

}  // namespace

int main() {
    constexpr int kCount = 10000;
    constexpr int kRuns = 5;
    TObjectList<TPessoa> list;
    list.Reserve(kCount);
    for (int n = 0; n < kCount; ++n) Fill(list.Add(), n);

    std::string text;
    const double tWrite = BestSeconds(kRuns, [&] { text = ObjectToJson(list); });
    const double mb = static_cast<double>(text.size()) / (1024.0 * 1024.0);

    size_t readCount = 0;
    const double tRead = BestSeconds(kRuns, [&] {
        auto back = JsonToList<TPessoa>(text);
        readCount = back->Count();
    });

    // the reply's way: pieces, records one at a time
    struct Counter : TRecordSink {
        size_t N = 0;
        int64_t Sum = 0;
        void Add(void* r) override {
            ++N;
            Sum += static_cast<TPessoa*>(r)->Id();
        }
    };
    size_t streamed = 0;
    const double tStream = BestSeconds(kRuns, [&] {
        Counter* counter = nullptr;
        TRecordListStream<TPessoa> reader([&] {
            auto c = std::make_unique<Counter>();
            counter = c.get();
            return c;
        });
        TJsonWrittenNumbers numbers(reader);
        TJsonStreamParser parser(numbers);
        for (size_t at = 0; at < text.size(); at += 16384)
            parser.Write(text.data() + at, std::min<size_t>(16384, text.size() - at));
        parser.Finish();
        streamed = static_cast<Counter*>(reader.Result())->N;
        (void)counter;
    });

    size_t parsedMembers = 0;
    const double tParse = BestSeconds(kRuns, [&] {
        boost::json::value v = boost::json::parse(text);
        parsedMembers = v.as_object().size();
    });
    const double tParseArena = BestSeconds(kRuns, [&] {
        boost::json::monotonic_resource mr;
        boost::json::value v = boost::json::parse(text, &mr);
        parsedMembers = v.as_object().size();
    });

    // the text read back must write the same text again
    const bool same = ObjectToJson(*JsonToList<TPessoa>(text)) == text;

    std::printf("records_json_bench: %d TPessoa (%zu fields, 2 prices each), %.1f MB of JSON, best of %d runs\n",
                kCount, TPessoa::RecordInfo().FieldCount(), mb, kRuns);
    std::printf("  write  (ObjectToJson)            %8.1f ms  %8.1f MB/s\n", tWrite * 1e3, mb / tWrite);
    std::printf("  read   (JsonToList, %zu items) %8.1f ms  %8.1f MB/s\n", readCount, tRead * 1e3, mb / tRead);
    std::printf("  read   (16 KiB pieces, one record at a time, %zu items) %8.1f ms  %8.1f MB/s\n", streamed,
                tStream * 1e3, mb / tStream);
    std::printf("  Boost.JSON parse, default alloc  %8.1f ms  %8.1f MB/s\n", tParse * 1e3, mb / tParse);
    std::printf("  Boost.JSON parse, arena          %8.1f ms  %8.1f MB/s\n", tParseArena * 1e3, mb / tParseArena);
    std::printf("  read / bare parse (default)      %8.2f x\n", tRead / tParse);
    std::printf("  read / bare parse (arena)        %8.2f x\n", tRead / tParseArena);
    std::printf("  round trip text identical: %s\n", same ? "yes" : "NO");
    return same && parsedMembers == 2 && streamed == static_cast<size_t>(kCount) ? 0 : 1;
}
