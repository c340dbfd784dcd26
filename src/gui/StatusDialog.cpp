/*
 * Builds the "Situação" dialog and its hooks in the window. The dialog creates its tables once,
 * from the layout of an empty report. Each refresh then runs CollectStatus on its own thread
 * through std::async, while a 50 ms timer on the window's thread checks the future and fills the
 * tables once the report is ready. FPending is shared by Refresh, Poll and the destructor, so at
 * most one gathering runs at a time. The window side adds the dialog's item to both pop-up menus
 * and, every 5 s, rebuilds the tray tooltip on the window's thread from BuildStatusReport's
 * failing count.
 */
#include "gui/StatusDialog.h"

#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>

#include "gui/QuorvelWindow.h"

using namespace qv;

namespace {
// Passing the size explicitly converts the whole string, including any zero bytes inside it.
QString Q(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
}  // namespace

// Zero and negative counts both give "nenhum"; for example, 3 gives "Quorvel - 3 canais com
// falha".
QString TrayToolTip(int failing) {
    if (failing <= 0) return QStringLiteral("Quorvel - nenhum canal com falha");
    if (failing == 1) return QStringLiteral("Quorvel - 1 canal com falha");
    return QStringLiteral("Quorvel - %1 canais com falha").arg(failing);
}

TStatusDialog::TStatusDialog(TInputs inputs, QWidget* parent) : QDialog(parent), FInputs(std::move(inputs)) {
    setObjectName(QStringLiteral("frmSituacao"));
    setWindowTitle(QStringLiteral("Situação"));
    resize(1000, 560);
    auto* layout = new QVBoxLayout(this);
    // The tables' frames from an empty report: titles and headers are there from the start.
    for (const auto& t : StatusTables(TStatusReport{})) {
        auto* title = new QLabel(Q(t.Title), this);
        QFont f = title->font();
        f.setBold(true);
        title->setFont(f);
        // Tables start with zero rows. ShowReport sets the rows, column count and headers again
        // for each report.
        auto* table = new QTableWidget(0, static_cast<int>(t.Header.size()), this);
        table->setEditTriggers(QAbstractItemView::NoEditTriggers);
        table->verticalHeader()->setVisible(false);
        table->horizontalHeader()->setStretchLastSection(true);
        layout->addWidget(title);
        layout->addWidget(table, 1);
        FTitles.push_back(title);
        FTables.push_back(table);
    }
    FTimer = new QTimer(this);
    FTimer->setInterval(kRefreshMs);
    connect(FTimer, &QTimer::timeout, this, [this] { Refresh(); });
    FPoll = new QTimer(this);
    // At 50 ms, a finished report appears within about 50 ms, and the event loop is never blocked
    // waiting for it.
    FPoll->setInterval(50);
    connect(FPoll, &QTimer::timeout, this, [this] { Poll(); });
}

TStatusDialog::~TStatusDialog() {
    if (FPending.valid()) FPending.wait();  // the gathering thread uses nothing of the dialog
}

void TStatusDialog::Refresh() {
    // A gathering still under way is left alone, so a slow ERP query makes refreshes skip instead
    // of piling up threads.
    if (FPending.valid()) return;
    // FInputs() is called here, on the window's thread, and its result is moved into the lambda by
    // value. The gathering thread works only on that copy.
    FPending = std::async(std::launch::async, [in = FInputs()] { return CollectStatus(in); });
    FPoll->start();
}

void TStatusDialog::Poll() {
    // A zero wait checks the future without blocking. With no gathering started, the future is
    // invalid and nothing happens.
    if (!FPending.valid() || FPending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    FPoll->stop();
    TStatusReport r;
    // get() rethrows an exception from CollectStatus. Its text becomes SettingsError, so the title
    // shows it above a default report's tables.
    try {
        r = FPending.get();
    } catch (const std::exception& e) {
        r.SettingsError = e.what();
    }
    ShowReport(r);
}

void TStatusDialog::ShowReport(const TStatusReport& r) {
    const auto tables = StatusTables(r);
    // Both bounds are checked because the widgets were created from an empty report; a report with
    // more tables shows only the first FTables.size().
    for (size_t i = 0; i < tables.size() && i < FTables.size(); ++i) {
        const auto& t = tables[i];
        QTableWidget* w = FTables[i];
        QStringList header;
        for (const auto& h : t.Header) header << Q(h);
        w->setColumnCount(static_cast<int>(t.Header.size()));
        w->setHorizontalHeaderLabels(header);
        // QTableWidget takes ownership of each new item, and setItem replaces whatever the cell
        // held before.
        w->setRowCount(static_cast<int>(t.Rows.size()));
        for (size_t row = 0; row < t.Rows.size(); ++row)
            for (size_t col = 0; col < t.Rows[row].size(); ++col)
                w->setItem(static_cast<int>(row), static_cast<int>(col),
                           new QTableWidgetItem(Q(t.Rows[row][col])));
        w->resizeColumnsToContents();
        FTitles[i]->setText(Q(t.Title));
    }
    QString title = QStringLiteral("Situação");
    // For example, "Situação - " followed by the error text.
    if (!r.SettingsError.empty()) title += QStringLiteral(" - ") + Q(r.SettingsError);
    setWindowTitle(title);
    emit Refreshed();
}

void TStatusDialog::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    Refresh();
    FTimer->start();
}

void TStatusDialog::hideEvent(QHideEvent* e) {
    // Only the periodic refresh stops; FPoll keeps running, so a gathering already started is
    // still shown when it ends.
    FTimer->stop();
    QDialog::hideEvent(e);
}

// ---------------------------------------------------------------------------------------------
// The window's part: the "Situação" items of both menus and the tray icon's tooltip.

void TQuorvelWindow::AddStatusItems() {
    // The dialog is parented to the window, so Qt deletes it with the window. Its input lambda
    // reads FFrm afresh at each refresh.
    FStatus = new TStatusDialog([this] { return FFrm.StatusInputs(); }, this);
    for (QMenu* menu : {FPm2, FPm1}) {
        QAction* a = menu->addAction(QStringLiteral("Situação"));
        // The window menu (FPm2) gets "mniSituacao1" and the tray menu (FPm1) gets "mniSituacao2".
        a->setObjectName(menu == FPm2 ? QStringLiteral("mniSituacao1") : QStringLiteral("mniSituacao2"));
        connect(a, &QAction::triggered, this, [this] { mniSituacaoClick(); });
    }
    // The tooltip is read from the status files alone (no query): cheap enough to refresh often.
    FStatusTip = new QTimer(this);
    FStatusTip->setObjectName(QStringLiteral("tmrSituacao"));
    FStatusTip->setInterval(5000);
    connect(FStatusTip, &QTimer::timeout, this, [this] { UpdateTrayToolTip(); });
    FStatusTip->start();
    // The first call is immediate, so the tooltip is set before the first 5 s tick.
    UpdateTrayToolTip();
}

void TQuorvelWindow::mniSituacaoClick() {
    // raise and activateWindow bring an already open dialog to the front.
    FStatus->show();
    FStatus->raise();
    FStatus->activateWindow();
}

// Runs synchronously on the window's thread, unlike the dialog's gathering. The report's Failing()
// count picks the text.
void TQuorvelWindow::UpdateTrayToolTip() {
    const TStatusInputs in = FFrm.StatusInputs();
    // Before the settings are loaded nothing can be judged: the plain name.
    FTray->setToolTip(in.SettingsError.empty() ? TrayToolTip(BuildStatusReport(in).Failing())
                                               : QStringLiteral("Quorvel"));
}
