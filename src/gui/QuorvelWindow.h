#pragma once
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <array>
#include <vector>

#include "app/FrmQuorvel.h"

class QCheckBox;
class QLabel;
class QMessageBox;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class TStatusDialog;

// The Qt window of TfrmQuorvel: four channel columns, the tray icon and the pop-up menus. It
// shows what TfrmQuorvel tells it and drives TfrmQuorvel's timers with QTimers.
class TQuorvelWindow : public QWidget, public qv::IQuorvelView {
    Q_OBJECT
public:
    explicit TQuorvelWindow(qv::TfrmQuorvel& frm, QWidget* parent = nullptr);
    ~TQuorvelWindow() override;

    // IQuorvelView. The column operations are queued to the window's thread in the order
    // they arrive, from whatever thread calls them.
    void AppendLine(qv::TChannel c, const std::string& line) override;
    void ClearMemo(qv::TChannel c) override;
    void SetStatus(qv::TChannel c, const std::string& text) override;
    void SetMax(qv::TChannel c, int value) override;
    void SetPosition(qv::TChannel c, int value) override;
    void SetCountdown(qv::TChannel c, const std::string& text) override;
    void SetAtivar(qv::TChannel c, bool checked) override;
    void TimersChanged() override;
    void ShowMessage(const std::string& text) override;
    void ShowError(const std::string& text) override;
    void RequestEnd() override;
    void Minimize() override;

    // Menu items and the tray icon's double click.
    void mniMinimizar1Click();
    void mniRestaurar1Click();
    void trycn1DblClick();
    // "Situação" (both menus): the status dialog; the tray tooltip counts the failing channels.
    void mniSituacaoClick();
    void UpdateTrayToolTip();
    TStatusDialog* StatusDialog() const { return FStatus; }

    QSystemTrayIcon* trycn1() const { return FTray; }
    QMenu* pm1() const { return FPm1; }
    QMenu* pm2() const { return FPm2; }
    // The tray icon's animation frames.
    const std::vector<QIcon>& il1() const { return FIl1; }

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;

private:
    static int BarMaximum(int value);
    struct TColumn {
        QWidget* Panel = nullptr;
        QCheckBox* Ativar = nullptr;
        QLabel* Title = nullptr;
        QLabel* Countdown = nullptr;
        QLabel* Status = nullptr;
        QProgressBar* Progress = nullptr;
        QPlainTextEdit* Memo = nullptr;
        QPushButton* Button = nullptr;
    };
    void BuildColumn(qv::TChannel c);
    void OnTimer(qv::TTimerId id);
    void AnimateTray();

    qv::TfrmQuorvel& FFrm;
    std::array<TColumn, 4> FColumns;
    std::array<QTimer*, qv::kTimerCount> FTimers{};
    std::array<qv::TTimerState, qv::kTimerCount> FApplied{};
    QSystemTrayIcon* FTray = nullptr;
    QMenu* FPm1 = nullptr;  // tray: "Restaurar"
    QMenu* FPm2 = nullptr;  // window: "Minimizar"
    std::vector<QIcon> FIl1;
    QTimer* FTrayAnimation = nullptr;
    int FTrayFrame = 0;
    QPointer<QMessageBox> FErrorBox;
    void AddStatusItems();
    TStatusDialog* FStatus = nullptr;
    QTimer* FStatusTip = nullptr;
};
