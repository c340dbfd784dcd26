#include "client/thread/PosSalesLastRun.h"

#include <mutex>
#include <optional>

#include "shared/AppConfig.h"
#include "shared/AtomicFile.h"
#include "shared/Clock.h"
#include "shared/ErrorLog.h"
#include "shared/Exceptions.h"
#include "shared/JsonToolkit.h"
#include "shared/ValueHelpers.h"

namespace qv {

namespace {

std::mutex gMutex;
std::optional<TPosSalesWindow> gWindow;  // the stored window, once read
std::filesystem::path gPath;             // the file it was read from

std::string Texto(TDateTime t) {
    return FormatDateTime("yyyy-mm-dd", t) + "T" + FormatDateTime("hh:nn:ss", t);
}

std::string ParaJson(const TPosSalesWindow& w) {
    TJsonObject o;
    JsonPut(o, "inicio", Texto(w.Inicio));
    TJsonArray pendentes;
    for (const TVendaPendente& p : w.Pendentes) {
        TJsonObject v;
        JsonPut(v, "saleId", p.SaleId);
        JsonPut(v, "momento", Texto(p.Momento));
        JsonPut(v, "primeiraFalha", Texto(p.PrimeiraFalha));
        JsonPut(v, "retem", p.Retem);
        pendentes.push_back(std::move(v));
    }
    JsonPut(o, "pendentes", TJsonValue(std::move(pendentes)));
    return JsonToString(o) + "\n";
}

TPosSalesWindow DeJson(const std::string& text) {
    const TJsonObject o = JsonParseObject(text);
    TPosSalesWindow w;
    w.Inicio = IsoDateTimeToDateTime(JsonAsString(JsonGet(o, "inicio")));
    for (const TJsonValue& v : JsonAsArray(JsonGet(o, "pendentes"))) {
        TVendaPendente p;
        p.SaleId = JsonAsString(JsonGet(v, "saleId"));
        p.Momento = IsoDateTimeToDateTime(JsonAsString(JsonGet(v, "momento")));
        p.PrimeiraFalha = IsoDateTimeToDateTime(JsonAsString(JsonGet(v, "primeiraFalha")));
        p.Retem = JsonAsBoolean(JsonGet(v, "retem"));
        w.Pendentes.push_back(std::move(p));
    }
    return w;
}

// The window in memory, read from the file when needed (the caller holds the mutex).
TPosSalesWindow& Carregada() {
    const std::filesystem::path path = PosSalesWindowPath();
    if (gWindow && gPath == path) return *gWindow;
    TPosSalesWindow w;
    w.Inicio = DateOf(Now());  // the first run ever asks from today's 00:00:00
    try {
        if (const auto text = ReadStateFile(path)) w = DeJson(*text);
    } catch (const std::exception& e) {
        try {
            WriteErrorLog("Janela de vendas do Pos Controle ilegível (" + path.string() +
                          "), pedindo desde 00:00:00 de hoje - " + e.what());
        } catch (const std::exception&) {
        }
    }
    gWindow = std::move(w);
    gPath = path;
    return *gWindow;
}

}  // namespace

std::filesystem::path PosSalesWindowPath() {
    return HomeDir() / "state" / "pos_sales_window.json";
}

TPosSalesWindow PosSalesWindow() {
    std::lock_guard<std::mutex> lock(gMutex);
    return Carregada();
}

void SetPosSalesWindow(const TPosSalesWindow& window) {
    std::lock_guard<std::mutex> lock(gMutex);
    Carregada() = window;
    AtomicWriteFile(gPath, ParaJson(window));
}

TDateTime PosSalesLastRun() {
    return PosSalesWindow().Inicio;
}

void ResetPosSalesLastRun() {
    std::lock_guard<std::mutex> lock(gMutex);
    gWindow.reset();
    gPath.clear();
}

}  // namespace qv
