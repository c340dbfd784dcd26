#include "gui/QuorvelWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTextBlock>
#include <algorithm>
#include <climits>

#include "app/Channel.h"

using namespace qv;

namespace {

constexpr int kClientWidth = 999;
constexpr int kClientHeight = 511;
constexpr int kPanelWidth = 250;
constexpr int kMemoHeight = 396;
constexpr int kMemoGap = 6;  // between two memos, and between a memo and the window's edge

QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QFont LabelFont() {
    QFont f(QStringLiteral("Tahoma"));
    f.setPixelSize(13);
    f.setBold(true);
    return f;
}

// The tray icon's frames: a disc with an arc that turns a quarter per frame.
std::vector<QIcon> MakeTrayIcons() {
    std::vector<QIcon> icons;
    for (int frame = 0; frame < 4; ++frame) {
        QPixmap pm(32, 32);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x1f, 0x5f, 0xa8));
        p.drawEllipse(1, 1, 30, 30);
        QPen arc(QColor(0xff, 0xd2, 0x3f));
        arc.setWidth(4);
        arc.setCapStyle(Qt::RoundCap);
        p.setPen(arc);
        p.setBrush(Qt::NoBrush);
        p.drawArc(QRectF(6, 6, 20, 20), (90 - frame * 90) * 16, -120 * 16);
        p.setPen(Qt::white);
        QFont f(QStringLiteral("Tahoma"));
        f.setPixelSize(12);
        f.setBold(true);
        p.setFont(f);
        p.drawText(QRect(0, 0, 32, 32), Qt::AlignCenter, QStringLiteral("Q"));
        p.end();
        icons.emplace_back(pm);
    }
    return icons;
}

// A channel's memo: a faint rule under each memo line, so that a line wrapped over several
// rows reads as one entry and the next entry is plain to see.
class TMemo : public QPlainTextEdit {
public:
    using QPlainTextEdit::QPlainTextEdit;

protected:
    void paintEvent(QPaintEvent* e) override {
        QPlainTextEdit::paintEvent(e);
        QPainter p(viewport());
        QColor rule = palette().color(QPalette::Mid);
        rule.setAlpha(90);
        p.setPen(rule);
        const QPointF offset = contentOffset();
        for (QTextBlock b = firstVisibleBlock(); b.isValid(); b = b.next()) {
            const QRectF r = blockBoundingGeometry(b).translated(offset);
            if (r.top() > viewport()->height()) break;
            if (!b.next().isValid()) break;  // no rule under the last line
            const int y = static_cast<int>(r.bottom()) - 1;
            p.drawLine(2, y, viewport()->width() - 3, y);
        }
    }
};

const char* const kCheckNames[4] = {"chkAtivarCadastro", "chkAtivarProdutos", "chkAtivarPedido", "chkAtivarDelivery"};
const char* const kButtonNames[4] = {"btn2", "btn3", "btn1", nullptr};
const char* const kTimerNames[kTimerCount] = {"tmrEnviaCadastro", "tmrEnviaProduto", "tmrPedido", "tmrDelivery",
                                              "tmrTempo",         "tmrLog",          "tmrMinimizar"};

}  // namespace

TQuorvelWindow::TQuorvelWindow(TfrmQuorvel& frm, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      FFrm(frm) {
    setObjectName(QStringLiteral("frmQuorvel"));
    setWindowTitle(QStringLiteral("Quorvel"));
    setFixedSize(kClientWidth, kClientHeight);
    FIl1 = MakeTrayIcons();
    setWindowIcon(FIl1.front());

    for (TChannel c : kChannels) BuildColumn(c);

    // pm2: the window's own pop-up menu.
    FPm2 = new QMenu(this);
    FPm2->setObjectName(QStringLiteral("pm2"));
    QAction* mini = FPm2->addAction(QStringLiteral("Minimizar"));
    mini->setObjectName(QStringLiteral("mniMinimizar1"));
    connect(mini, &QAction::triggered, this, [this] { mniMinimizar1Click(); });

    // trycn1 with its menu pm1.
    FPm1 = new QMenu(this);
    FPm1->setObjectName(QStringLiteral("pm1"));
    QAction* rest = FPm1->addAction(QStringLiteral("Restaurar"));
    rest->setObjectName(QStringLiteral("mniRestaurar1"));
    connect(rest, &QAction::triggered, this, [this] { mniRestaurar1Click(); });
    FTray = new QSystemTrayIcon(FIl1.front(), this);
    FTray->setObjectName(QStringLiteral("trycn1"));
    FTray->setToolTip(QStringLiteral("Quorvel"));
    FTray->setContextMenu(FPm1);
    connect(FTray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::DoubleClick) trycn1DblClick();
    });
    FTrayAnimation = new QTimer(this);
    FTrayAnimation->setInterval(250);
    connect(FTrayAnimation, &QTimer::timeout, this, [this] { AnimateTray(); });

    for (int i = 0; i < kTimerCount; ++i) {
        auto* t = new QTimer(this);
        t->setObjectName(QString::fromLatin1(kTimerNames[i]));
        if (static_cast<TTimerId>(i) == TTimerId::tmrTempo) t->setTimerType(Qt::PreciseTimer);
        connect(t, &QTimer::timeout, this, [this, i] { OnTimer(static_cast<TTimerId>(i)); });
        FTimers[i] = t;
    }
    TimersChanged();
    AddStatusItems();

    // Centred on the screen.
    if (QScreen* s = QGuiApplication::primaryScreen()) {
        const QRect g = s->availableGeometry();
        move(g.center() - QPoint(kClientWidth / 2, kClientHeight / 2));
    }
}

TQuorvelWindow::~TQuorvelWindow() { FFrm.SetView(nullptr); }

void TQuorvelWindow::BuildColumn(TChannel c) {
    const int i = ChannelIndex(c);
    TColumn& col = FColumns[i];
    col.Panel = new QWidget(this);
    col.Panel->setObjectName(QStringLiteral("pnl%1").arg(i + 1));
    col.Panel->setGeometry(i * kPanelWidth, 0, kPanelWidth, kClientHeight);

    col.Ativar = new QCheckBox(QStringLiteral("Ativar"), col.Panel);
    col.Ativar->setObjectName(QString::fromLatin1(kCheckNames[i]));
    col.Ativar->setGeometry(5, 6, 60, 20);
    connect(col.Ativar, &QCheckBox::toggled, this, [this, c](bool on) { FFrm.SetAtivar(c, on); });

    col.Title = new QLabel(Q(ChannelTitle(c)), col.Panel);
    col.Title->setObjectName(QStringLiteral("lblTitulo%1").arg(i + 1));
    col.Title->setFont(LabelFont());
    col.Title->setGeometry(70, 6, 175, 20);

    col.Countdown = new QLabel(Q(FFrm.CountdownLabel(c)), col.Panel);
    col.Countdown->setObjectName(QStringLiteral("lbl%1").arg(i + 8));
    col.Countdown->setFont(LabelFont());
    col.Countdown->setGeometry(70, 28, 175, 20);

    col.Status = new QLabel(Q(FFrm.StatusText(c)), col.Panel);
    col.Status->setObjectName(QStringLiteral("lbl%1").arg(i + 1));
    col.Status->setFont(LabelFont());
    col.Status->setGeometry(5, 54, 240, 20);

    if (kButtonNames[i]) {
        // Never shown: a click would start the channel's worker at once.
        col.Button = new QPushButton(QStringLiteral("btn1"), col.Panel);
        col.Button->setObjectName(QString::fromLatin1(kButtonNames[i]));
        col.Button->setGeometry(170, 28, 75, 22);
        col.Button->setVisible(false);
        connect(col.Button, &QPushButton::clicked, this, [this, c] { FFrm.StartWorker(c); });
    }

    col.Progress = new QProgressBar(col.Panel);
    col.Progress->setObjectName(QStringLiteral("pb%1").arg(i + 1));
    col.Progress->setGeometry(5, 80, 240, 20);
    col.Progress->setRange(0, BarMaximum(FFrm.ProgressMax(c)));
    col.Progress->setValue(FFrm.ProgressPosition(c));
    col.Progress->setTextVisible(false);

    // Four memos side by side must be told apart at a glance: each has a border and a gap of
    // kMemoGap pixels to its neighbours. A long line (a database error, a web service reply)
    // wraps at the memo's width instead of running out of sight; every memo line begins with
    // its time, so a wrapped line's continuation is plain to see.
    col.Memo = new TMemo(col.Panel);
    col.Memo->setObjectName(QStringLiteral("mmo%1").arg(i + 1));
    col.Memo->setReadOnly(true);
    col.Memo->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    col.Memo->setGeometry(kMemoGap / 2, kClientHeight - kMemoHeight, kPanelWidth - kMemoGap,
                          kMemoHeight - kMemoGap / 2);
    col.Memo->setContextMenuPolicy(Qt::NoContextMenu);  // right click: the window's menu
    col.Memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    col.Memo->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    col.Memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

// ---------------------------------------------------------------------------------------------
// Column operations: queued, so they keep their order whatever thread makes them.

// A step with no rows sets the maximum to 0; Qt would show a range of 0..0 as a "busy"
// animation, so the bar keeps a range of at least one and simply stays empty.
int TQuorvelWindow::BarMaximum(int value) { return value > 0 ? value : 1; }

void TQuorvelWindow::AppendLine(TChannel c, const std::string& line) {
    const QString text = Q(line);
    QMetaObject::invokeMethod(
        this, [this, c, text] { FColumns[ChannelIndex(c)].Memo->appendPlainText(text); }, Qt::QueuedConnection);
}

void TQuorvelWindow::ClearMemo(TChannel c) {
    QMetaObject::invokeMethod(
        this, [this, c] { FColumns[ChannelIndex(c)].Memo->clear(); }, Qt::QueuedConnection);
}

void TQuorvelWindow::SetStatus(TChannel c, const std::string& text) {
    const QString t = Q(text);
    QMetaObject::invokeMethod(
        this, [this, c, t] { FColumns[ChannelIndex(c)].Status->setText(t); }, Qt::QueuedConnection);
}

void TQuorvelWindow::SetMax(TChannel c, int value) {
    const int max = BarMaximum(value);
    QMetaObject::invokeMethod(
        this, [this, c, max] { FColumns[ChannelIndex(c)].Progress->setMaximum(max); }, Qt::QueuedConnection);
}

// A position outside the bar's range shows as the nearest end (Qt would ignore it and keep the
// previous position).
void TQuorvelWindow::SetPosition(TChannel c, int value) {
    QMetaObject::invokeMethod(
        this,
        [this, c, value] {
            QProgressBar* bar = FColumns[ChannelIndex(c)].Progress;
            bar->setValue(std::clamp(value, bar->minimum(), bar->maximum()));
        },
        Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------------------------
// Window-thread operations

void TQuorvelWindow::SetCountdown(TChannel c, const std::string& text) {
    FColumns[ChannelIndex(c)].Countdown->setText(Q(text));
}

void TQuorvelWindow::SetAtivar(TChannel c, bool checked) {
    QCheckBox* box = FColumns[ChannelIndex(c)].Ativar;
    const QSignalBlocker block(box);
    box->setChecked(checked);
}

void TQuorvelWindow::TimersChanged() {
    for (int i = 0; i < kTimerCount; ++i) {
        const TTimerState st = FFrm.Timer(static_cast<TTimerId>(i));
        if (st.Enabled == FApplied[i].Enabled && st.Interval == FApplied[i].Interval && FTimers[i]->isActive() == (st.Enabled && st.Interval > 0))
            continue;
        FApplied[i] = st;
        // A timer with interval 0 never fires (a QTimer of 0 ms would fire at every pass).
        if (st.Enabled && st.Interval > 0)
            FTimers[i]->start(static_cast<int>(std::min<int64_t>(st.Interval, INT_MAX)));
        else
            FTimers[i]->stop();
    }
}

void TQuorvelWindow::OnTimer(TTimerId id) {
    try {
        FFrm.OnTimer(id);
    } catch (const std::exception& e) {
        // Shown without blocking the timers; one box at a time (the marker file retries at
        // its next tick).
        if (!FErrorBox) {
            FErrorBox = new QMessageBox(QMessageBox::Critical, QStringLiteral("Quorvel"), Q(e.what()),
                                        QMessageBox::Ok, isVisible() ? this : nullptr);
            FErrorBox->setAttribute(Qt::WA_DeleteOnClose);
            FErrorBox->open();
        }
    }
}

void TQuorvelWindow::ShowMessage(const std::string& text) {
    QMessageBox::information(nullptr, QStringLiteral("Quorvel"), Q(text));
}

void TQuorvelWindow::ShowError(const std::string& text) {
    QMessageBox::critical(nullptr, QStringLiteral("Quorvel"), Q(text));
}

void TQuorvelWindow::RequestEnd() { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); }

void TQuorvelWindow::Minimize() { mniMinimizar1Click(); }

// ---------------------------------------------------------------------------------------------
// Tray and menus

void TQuorvelWindow::mniMinimizar1Click() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // No notification area to come back from: minimise instead of hiding.
        showMinimized();
        return;
    }
    FTray->show();
    FTrayAnimation->start();
    hide();
    setWindowState(windowState() | Qt::WindowMinimized);
}

void TQuorvelWindow::mniRestaurar1Click() {
    FTrayAnimation->stop();
    FTray->hide();
    show();
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    raise();
    activateWindow();
}

void TQuorvelWindow::trycn1DblClick() { mniRestaurar1Click(); }

void TQuorvelWindow::AnimateTray() {
    FTrayFrame = (FTrayFrame + 1) % static_cast<int>(FIl1.size());
    FTray->setIcon(FIl1[FTrayFrame]);
}

void TQuorvelWindow::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    if (!e->spontaneous()) FFrm.FormShow();
}

void TQuorvelWindow::closeEvent(QCloseEvent* e) {
    e->accept();
    QCoreApplication::quit();
}

void TQuorvelWindow::contextMenuEvent(QContextMenuEvent* e) { FPm2->popup(e->globalPos()); }
