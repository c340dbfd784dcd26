#pragma once
#include <QDialog>
#include <functional>
#include <future>
#include <vector>

#include "app/ChannelStatus.h"

class QLabel;
class QTableWidget;
class QTimer;

// "Situação": the channels' status as `quorvel-headless --status` prints it (the same tables,
// cell for cell), refreshed every few seconds while the dialog is shown. The report is gathered
// off the window's thread (the pending counts query the ERP) and shown when it is ready.
class TStatusDialog : public QDialog {
    Q_OBJECT
public:
    // What the report is judged by, read on the window's thread at each refresh.
    using TInputs = std::function<qv::TStatusInputs()>;
    static constexpr int kRefreshMs = 3000;

    explicit TStatusDialog(TInputs inputs, QWidget* parent = nullptr);
    ~TStatusDialog() override;

    // Starts gathering a report unless one is being gathered.
    void Refresh();
    // Shows a report's tables.
    void ShowReport(const qv::TStatusReport& r);

    // The tables shown, in the order of qv::StatusTables, with their titles.
    const std::vector<QTableWidget*>& Tables() const { return FTables; }
    const std::vector<QLabel*>& Titles() const { return FTitles; }
    QTimer* RefreshTimer() const { return FTimer; }

signals:
    // A report has been shown.
    void Refreshed();

protected:
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;

private:
    void Poll();
    TInputs FInputs;
    std::future<qv::TStatusReport> FPending;
    std::vector<QTableWidget*> FTables;
    std::vector<QLabel*> FTitles;
    QTimer* FTimer = nullptr;  // every kRefreshMs while shown
    QTimer* FPoll = nullptr;   // looks for the gathered report
};

// The tray icon's tooltip for a number of failing channels: "Quorvel - nenhum canal com falha",
// "Quorvel - 1 canal com falha", "Quorvel - 2 canais com falha".
QString TrayToolTip(int failing);
