/*
 * Test double for the window display that turns each display call into an Event. The events go
 * into one list guarded by a mutex, so worker threads can report while a test reads. Events hands
 * back a copy, which the Of filters scan, and Clear empties the list between phases of a test.
 */
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "app/FrmQuorvel.h"

namespace qvtest {

// A window display that records every call it receives, in arrival order.
class RecordingView : public qv::IQuorvelView {
public:
    // Value holds the number for max and pos, 1 or 0 for ativar and run, and 0 otherwise.
    struct Event {
        std::string Op;  // "line", "clear", "status", "max", "pos", "countdown", "ativar", "run", ...
        qv::TChannel Channel = qv::TChannel::Cadastros;
        std::string Text;
        int Value = 0;
    };

    void AppendLine(qv::TChannel c, const std::string& line) override { Add({"line", c, line, 0}); }
    void ClearMemo(qv::TChannel c) override { Add({"clear", c, "", 0}); }
    void SetStatus(qv::TChannel c, const std::string& text) override { Add({"status", c, text, 0}); }
    void SetMax(qv::TChannel c, int v) override { Add({"max", c, "", v}); }
    void SetPosition(qv::TChannel c, int v) override { Add({"pos", c, "", v}); }
    void SetCountdown(qv::TChannel c, const std::string& text) override { Add({"countdown", c, text, 0}); }
    void SetAtivar(qv::TChannel c, bool checked) override { Add({"ativar", c, "", checked ? 1 : 0}); }
    // Calls that have no channel of their own are stored under Cadastros, so Of(op,
    // TChannel::Cadastros) matches them too.
    void TimersChanged() override { Add({"timers", qv::TChannel::Cadastros, "", 0}); }
    void ShowMessage(const std::string& text) override { Add({"message", qv::TChannel::Cadastros, text, 0}); }
    void ShowError(const std::string& text) override { Add({"error", qv::TChannel::Cadastros, text, 0}); }
    void RequestEnd() override { Add({"end", qv::TChannel::Cadastros, "", 0}); }
    void Minimize() override { Add({"minimize", qv::TChannel::Cadastros, "", 0}); }
    // Text: the outcome's text; Value: 1 when the run was ok.
    void RunEnded(qv::TChannel c, const qv::TRunOutcome& o) override {
        Add({"run", c, qv::RunOutcomeText(o), o.Ok() ? 1 : 0});
    }

    // The copy is taken under the lock, so callers iterate without holding it while workers keep
    // adding.
    std::vector<Event> Events() const {
        std::lock_guard<std::mutex> lock(FMutex);
        return FEvents;
    }
    // The events of one kind (and channel, when given), in order.
    std::vector<Event> Of(const std::string& op) const {
        std::vector<Event> out;
        for (const auto& e : Events())
            if (e.Op == op) out.push_back(e);
        return out;
    }
    std::vector<Event> Of(const std::string& op, qv::TChannel c) const {
        std::vector<Event> out;
        for (const auto& e : Events())
            if (e.Op == op && e.Channel == c) out.push_back(e);
        return out;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(FMutex);
        FEvents.clear();
    }

private:
    void Add(Event e) {
        std::lock_guard<std::mutex> lock(FMutex);
        FEvents.push_back(std::move(e));
    }
    // It is mutable so that the const readers can lock it.
    mutable std::mutex FMutex;
    std::vector<Event> FEvents;
};

}  // namespace qvtest
