// The Qt window built offscreen: size, panels, control names, captions and fonts, menus, and
// reports from worker threads reaching the controls in order.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/FrmQuorvel.h"
#include "app/Platform.h"
#include "gui/QuorvelWindow.h"
#include "gui/StatusDialog.h"
#include "support/TestSupport.h"

using namespace qv;

namespace {

// Five rounds of up to 50 ms each deliver the events posted from worker threads, as well as any
// events that those events queue in turn.
void ProcessEvents() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

// Looks a child up by object name. A miss is recorded as a failure but still returns null, so
// callers follow it with ASSERT_NE before dereferencing.
template <class T>
T* Child(QWidget& w, const char* name) {
    T* c = w.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(c, nullptr) << name;
    return c;
}

}  // namespace

TEST(Window, SizePanelsAndControls) {
    qvtest::TempHome home;
    TfrmQuorvel frm;
    TQuorvelWindow w(frm);
    frm.SetView(&w);
    EXPECT_EQ(w.windowTitle(), "Quorvel");
    // Minimum and maximum both equal the size, so the window cannot be resized; with the minimize
    // and maximize hints cleared, it has no buttons for either.
    EXPECT_EQ(w.size(), QSize(999, 511));
    EXPECT_EQ(w.minimumSize(), QSize(999, 511));
    EXPECT_EQ(w.maximumSize(), QSize(999, 511));
    EXPECT_FALSE(w.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(w.windowFlags() & Qt::WindowMaximizeButtonHint);

    // One row per channel column, in order Cadastros, Produtos, Pedidos, Delivery. The countdown
    // texts are the values shown before any settings are loaded, and Delivery has no button.
    const struct {
        const char *Panel, *Check, *Title, *Countdown, *CountdownText, *Status, *Progress, *Memo, *Button;
    } cols[] = {
        {"pnl1", "chkAtivarCadastro", "Tempo Cadastros", "lbl8", "00:10", "lbl1", "pb1", "mmo1", "btn2"},
        {"pnl2", "chkAtivarProdutos", "Tempo Produtos", "lbl9", "00:30", "lbl2", "pb2", "mmo2", "btn3"},
        {"pnl3", "chkAtivarPedido", "Tempo Pedidos", "lbl10", "01:00", "lbl3", "pb3", "mmo3", "btn1"},
        {"pnl4", "chkAtivarDelivery", "Tempo Delivery", "lbl11", "01:00", "lbl4", "pb4", "mmo4", nullptr},
    };
    int x = 0;
    for (const auto& c : cols) {
        auto* panel = Child<QWidget>(w, c.Panel);
        ASSERT_NE(panel, nullptr);
        // Panels sit side by side, each 250 wide, at x = 0, 250, 500 and 750.
        EXPECT_EQ(panel->geometry(), QRect(x, 0, 250, 511)) << c.Panel;
        x += 250;
        auto* chk = Child<QCheckBox>(*panel, c.Check);
        ASSERT_NE(chk, nullptr);
        EXPECT_EQ(chk->text(), "Ativar");
        EXPECT_FALSE(chk->isChecked());
        EXPECT_LE(chk->x(), 10);
        EXPECT_LE(chk->y(), 10);
        bool titleFound = false;
        for (auto* l : panel->findChildren<QLabel*>())
            if (l->text() == c.Title) {
                titleFound = true;
                EXPECT_GT(l->x(), chk->x());
            }
        EXPECT_TRUE(titleFound) << c.Title;
        auto* cd = Child<QLabel>(*panel, c.Countdown);
        ASSERT_NE(cd, nullptr);
        EXPECT_EQ(cd->text(), c.CountdownText);
        auto* st = Child<QLabel>(*panel, c.Status);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->text(), "...");
        for (QLabel* l : {cd, st}) {
            EXPECT_TRUE(l->font().bold());
            EXPECT_EQ(l->font().pixelSize(), 13);
            EXPECT_EQ(l->font().family(), "Tahoma");
        }
        auto* pb = Child<QProgressBar>(*panel, c.Progress);
        ASSERT_NE(pb, nullptr);
        EXPECT_EQ(pb->width(), 240);
        EXPECT_GT(pb->y(), st->y());
        auto* mmo = Child<QPlainTextEdit>(*panel, c.Memo);
        ASSERT_NE(mmo, nullptr);
        EXPECT_TRUE(mmo->isReadOnly());
        // Told apart from its neighbours: a border, and inside its own panel with a gap on
        // both sides; long lines wrap instead of scrolling out of sight.
        EXPECT_NE(mmo->frameShape(), QFrame::NoFrame);
        EXPECT_GT(mmo->frameWidth(), 0);
        // x 3 with width 244 leaves 3 pixels on each side inside the 250-wide panel (3 + 244 + 3 =
        // 250). y = 511 - 396 = 115 with height 393 ends at 508, 3 pixels above the panel's
        // bottom.
        EXPECT_EQ(mmo->geometry(), QRect(3, 511 - 396, 244, 393));
        EXPECT_EQ(mmo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        EXPECT_EQ(mmo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        if (c.Button) {
            auto* b = Child<QPushButton>(*panel, c.Button);
            ASSERT_NE(b, nullptr);
            // The text "btn1" is expected on all three buttons, whatever the object name, and the
            // buttons stay hidden.
            EXPECT_EQ(b->text(), "btn1");
            EXPECT_TRUE(b->isHidden());
        }
    }
    // pm2 is the window's own menu and pm1 is the tray icon's context menu; both have "Situação"
    // as their second entry.
    ASSERT_NE(w.pm2(), nullptr);
    ASSERT_EQ(w.pm2()->actions().size(), 2);
    EXPECT_EQ(w.pm2()->actions()[0]->text(), "Minimizar");
    EXPECT_EQ(w.pm2()->actions()[0]->objectName(), "mniMinimizar1");
    EXPECT_EQ(w.pm2()->actions()[1]->text(), "Situação");
    ASSERT_EQ(w.pm1()->actions().size(), 2);
    EXPECT_EQ(w.pm1()->actions()[0]->text(), "Restaurar");
    EXPECT_EQ(w.pm1()->actions()[1]->text(), "Situação");
    EXPECT_EQ(w.trycn1()->contextMenu(), w.pm1());
    EXPECT_GE(w.il1().size(), 2u);

    // tmrTempo and tmrLog run from creation; the channel timers wait for the settings.
    EXPECT_TRUE(Child<QTimer>(w, "tmrTempo")->isActive());
    EXPECT_EQ(Child<QTimer>(w, "tmrTempo")->interval(), 1000);
    EXPECT_TRUE(Child<QTimer>(w, "tmrLog")->isActive());
    EXPECT_FALSE(Child<QTimer>(w, "tmrEnviaCadastro")->isActive());
    EXPECT_FALSE(Child<QTimer>(w, "tmrMinimizar")->isActive());
    w.show();
    // Showing the window is what starts tmrMinimizar.
    EXPECT_TRUE(Child<QTimer>(w, "tmrMinimizar")->isActive());  // FormShow
    // Its first tick finds nothing to hide (no start-up ran) and stops it.
    for (int i = 0; i < 100 && Child<QTimer>(w, "tmrMinimizar")->isActive(); ++i) {
        ProcessEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(Child<QTimer>(w, "tmrMinimizar")->isActive());
    EXPECT_TRUE(w.isVisible());
    w.hide();
}

TEST(Window, SettingsArmTheTimersAndBoxes) {
    qvtest::TestDatabase db;
    db.Exec("INSERT INTO PARAMETROS (SITE_TIMER_CADASTRO,SITE_TIMER_PRODUTO,SITE_TIMER_PEDIDO,SITE_TIMER_DELIVERY,"
            "SITE_SEGUNDA,SITE_SEGUNDA_ABRE,SITE_SEGUNDA_FECHA,SITE_STATUS_CADASTRO,SITE_STATUS_PRODUTO,"
            "SITE_STATUS_PEDIDO,SITE_STATUS_DELIVERY) VALUES (60,600,90,0,'S','08:00','22:00','S','N','S','S')");
    // The home folder's connection section points at the test database, so FormCreate reads the
    // PARAMETROS row inserted above.
    qvtest::TempHome home("[CONEXAO]\nBase=" + db.Name() + "\nHost=127.0.0.1\n");
    qvtest::ScopedClock clk(EncodeDateTime(2024, 1, 1, 10, 0, 0));  // a Monday
    TfrmQuorvel frm;
    TQuorvelWindow w(frm);
    frm.SetView(&w);
    // FormCreate must succeed before the settings can be seen on the timers and check boxes.
    ASSERT_TRUE(frm.FormCreate({false, false}));
    EXPECT_EQ(Child<QLabel>(w, "lbl9")->text(), "06:00");
    // SITE_TIMER_PRODUTO 600 becomes an interval of 600 * 1000 = 600000 ms.
    EXPECT_EQ(Child<QTimer>(w, "tmrEnviaProduto")->interval(), 600000);
    EXPECT_TRUE(Child<QTimer>(w, "tmrEnviaProduto")->isActive());
    EXPECT_FALSE(Child<QTimer>(w, "tmrDelivery")->isActive());  // period 0 never fires
    // The status flags 'S' and 'N' for Cadastros and Produtos set the boxes to checked and
    // unchecked.
    EXPECT_TRUE(Child<QCheckBox>(w, "chkAtivarCadastro")->isChecked());
    EXPECT_FALSE(Child<QCheckBox>(w, "chkAtivarProdutos")->isChecked());
    // The operator's choice reaches the scheduler.
    Child<QCheckBox>(w, "chkAtivarProdutos")->setChecked(true);
    EXPECT_TRUE(frm.Ativar(TChannel::Produtos));
    // One tick lowers the Cadastros countdown of 60 s, shown as 01:00, to 00:59.
    frm.tmrTempoTimer();
    EXPECT_EQ(Child<QLabel>(w, "lbl8")->text(), "00:59");
}

TEST(Window, ReportsFromWorkerThreadsArriveInOrder) {
    qvtest::TempHome home;
    TfrmQuorvel frm;
    TQuorvelWindow w(frm);
    frm.SetView(&w);
    std::vector<std::thread> threads;
    // Each of the four channels gets its own thread posting 200 rounds of maximum, position,
    // status and line. After joining, the memo must hold 0 to 199 in posting order, with the last
    // status and a full bar.
    for (TChannel c : kChannels)
        threads.emplace_back([&frm, c] {
            for (int i = 0; i < 200; ++i) {
                frm.ReportMax(c, 200);
                frm.ReportPosition(c, i + 1);
                frm.ReportStatus(c, "s" + std::to_string(i));
                frm.ReportLine(c, std::to_string(i));
            }
        });
    for (auto& t : threads) t.join();
    ProcessEvents();
    const char* memos[] = {"mmo1", "mmo2", "mmo3", "mmo4"};
    for (int k = 0; k < 4; ++k) {
        const QStringList lines = Child<QPlainTextEdit>(w, memos[k])->toPlainText().split('\n');
        ASSERT_EQ(lines.size(), 200);
        for (int i = 0; i < 200; ++i) ASSERT_EQ(lines[i], QString::number(i));
        EXPECT_EQ(Child<QLabel>(w, ("lbl" + std::to_string(k + 1)).c_str())->text(), "s199");
        EXPECT_EQ(Child<QProgressBar>(w, ("pb" + std::to_string(k + 1)).c_str())->value(), 200);
    }
    // A step with no rows: the bar stays empty instead of turning into a busy indicator.
    frm.ReportMax(TChannel::Cadastros, 0);
    frm.ReportPosition(TChannel::Cadastros, 0);
    ProcessEvents();
    auto* bar = Child<QProgressBar>(w, "pb1");
    EXPECT_EQ(bar->value(), 0);
    EXPECT_GT(bar->maximum(), bar->minimum());
    // A position past the maximum shows a full bar, not the previous position; below 0 an empty one.
    frm.ReportMax(TChannel::Produtos, 5);
    frm.ReportPosition(TChannel::Produtos, 2);
    frm.ReportPosition(TChannel::Produtos, 7);
    ProcessEvents();
    EXPECT_EQ(Child<QProgressBar>(w, "pb2")->value(), 5);
    frm.ReportPosition(TChannel::Produtos, -1);
    ProcessEvents();
    EXPECT_EQ(Child<QProgressBar>(w, "pb2")->value(), 0);
    // Cleared past 500 lines, after the lines queued before it.
    for (int i = 0; i < 301; ++i) frm.ReportLine(TChannel::Pedidos, "x");
    frm.tmrTempoTimer();
    frm.ReportLine(TChannel::Pedidos, "after");
    ProcessEvents();
    EXPECT_EQ(Child<QPlainTextEdit>(w, "mmo3")->toPlainText(), "after");
}

TEST(Window, LongMemoLinesWrapInsideTheirColumn) {
    qvtest::TempHome home;
    TfrmQuorvel frm;
    TQuorvelWindow w(frm);
    frm.SetView(&w);
    w.show();
    // This line is far longer than a 244-pixel column, so it can only be shown by wrapping.
    const std::string longLine =
        "10:00:00 - Erro Grupo - ERROR:  relation \"grupo\" does not exist LINE 1: SELECT * FROM GRUPO WHERE "
        "ID NOT IN (10000) AND (POS_I = 'S' OR POS_U='S') AND WEB = 'S' ORDER BY ID";
    frm.ReportLine(TChannel::Produtos, "10:00:00 - Qtd Reg: 3");
    frm.ReportLine(TChannel::Produtos, longLine);
    ProcessEvents();
    auto* mmo = Child<QPlainTextEdit>(w, "mmo2");
    ASSERT_NE(mmo, nullptr);
    EXPECT_EQ(mmo->document()->blockCount(), 2);  // two memo lines ...
    const QTextBlock second = mmo->document()->lastBlock();
    ASSERT_NE(second.layout(), nullptr);
    // More than two layout lines in the last block proves the memo wrapped the long line instead
    // of scrolling it.
    EXPECT_GT(second.layout()->lineCount(), 2);  // ... the second shown on several rows
    for (int i = 0; i < second.layout()->lineCount(); ++i)
        EXPECT_LE(second.layout()->lineAt(i).naturalTextWidth(), mmo->viewport()->width()) << i;
    EXPECT_EQ(mmo->horizontalScrollBar()->maximum(), 0);  // nothing out of sight to the right
    // The memos do not touch: a gap between each and the next.
    for (int i = 1; i < 4; ++i) {
        auto* left = Child<QPlainTextEdit>(w, ("mmo" + std::to_string(i)).c_str());
        auto* right = Child<QPlainTextEdit>(w, ("mmo" + std::to_string(i + 1)).c_str());
        const QRect l(left->mapTo(&w, QPoint(0, 0)), left->size());
        const QRect r(right->mapTo(&w, QPoint(0, 0)), right->size());
        EXPECT_GE(r.left() - l.right(), 5) << i;
    }
    // mmo4's right edge is 750 + 3 + 244 - 1 = 996, inside the window's last pixel column, 998.
    EXPECT_LE(QRect(Child<QPlainTextEdit>(w, "mmo4")->mapTo(&w, QPoint(0, 0)), QSize(244, 393)).right(), 998);
    w.hide();
}

TEST(Window, MinimizarAndRestaurar) {
    qvtest::TempHome home;
    TfrmQuorvel frm;
    TQuorvelWindow w(frm);
    frm.SetView(&w);
    w.show();
    ProcessEvents();
    w.mniMinimizar1Click();
    ProcessEvents();
    // Where a system tray exists, minimizing hides the window behind the tray icon; otherwise the
    // window is only minimized. A double click on the icon brings it back either way and hides the
    // icon again.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        EXPECT_TRUE(w.isHidden());
        EXPECT_TRUE(w.trycn1()->isVisible());
    } else {
        EXPECT_TRUE(w.isMinimized());  // no tray: minimised, never lost
    }
    w.trycn1DblClick();
    ProcessEvents();
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(w.isMinimized());
    EXPECT_FALSE(w.trycn1()->isVisible());
}

TEST(Window, StatusDialogShowsTheStatusTablesAndTheTrayCountsFailingChannels) {
    qvtest::TestDatabase db;
    // The status flags leave Cadastros and Produtos on and Pedidos and Delivery off. The PEDIDO
    // row with IMPORTADO 'N' is the not-imported order that the status tables report.
    db.Exec(
        "INSERT INTO PARAMETROS "
        "(SITE_TIMER_CADASTRO,SITE_TIMER_PRODUTO,SITE_TIMER_PEDIDO,SITE_TIMER_DELIVERY,"
        "SITE_SEGUNDA,SITE_SEGUNDA_ABRE,SITE_SEGUNDA_FECHA,SITE_STATUS_CADASTRO,SITE_STATUS_PRODUTO,"
        "SITE_STATUS_PEDIDO,SITE_STATUS_DELIVERY) VALUES (60,600,90,60,'S','08:00','22:00','S','S','N','N');"
        "INSERT INTO SECAO (DESCRICAO, WEB) VALUES ('a', 'S'), ('b', 'S');"
        "INSERT INTO PEDIDO (ID, IMPORTADO) VALUES (1, 'N')");
    qvtest::TempHome home("[CONEXAO]\nBase=" + db.Name() + "\nHost=127.0.0.1\n");
    const TDateTime now = EncodeDateTime(2024, 1, 1, 10, 0, 0);  // a Monday
    qvtest::ScopedClock clk(now);
    // TDateTime values count days, so seconds are divided by 86400. For example, run(30, ...) ends
    // 30 s before now and starts 32 s before now.
    const auto run = [&](int secondsAgo, std::vector<TStepOutcome> steps) {
        TChannelRun r;
        r.Start = TDateTime(now.Value - (secondsAgo + 2) / 86400.0);
        r.End = TDateTime(now.Value - secondsAgo / 86400.0);
        r.Steps = std::move(steps);
        return r;
    };
    // Cadastros succeeded 30 s ago; Produtos failed its last run 40 s ago; Pedidos and Delivery are off.
    SaveChannelRun(TChannel::Cadastros, run(30, {{"Seção", TStepResult::Ok}}));
    SaveChannelRun(TChannel::Produtos,
                   run(40, {{"Produto (insert)", TStepResult::Failed, "Erro Produto - x", 1}}));
    TfrmQuorvel frm;
    TQuorvelWindow w(frm);
    frm.SetView(&w);
    // Before FormCreate no channel settings exist, so the tooltip carries only the window title.
    EXPECT_EQ(w.trycn1()->toolTip(), "Quorvel");  // nothing to judge before the settings
    ASSERT_TRUE(frm.FormCreate({false, false}));
    w.UpdateTrayToolTip();
    // Only Produtos ended its last run with a failed step, so one channel is counted.
    EXPECT_EQ(w.trycn1()->toolTip(), "Quorvel - 1 canal com falha");
    EXPECT_EQ(Child<QTimer>(w, "tmrSituacao")->interval(), 5000);
    EXPECT_TRUE(Child<QTimer>(w, "tmrSituacao")->isActive());

    // "Situação" from the window's menu opens the dialog, which fills itself off the window's thread.
    TStatusDialog* dlg = w.StatusDialog();
    ASSERT_NE(dlg, nullptr);
    bool refreshed = false;
    QObject::connect(dlg, &TStatusDialog::Refreshed, [&] { refreshed = true; });
    // This triggers the "Situação" entry of the window menu. The wait loop allows up to 400 rounds
    // of 10 ms for the dialog's Refreshed signal, since the dialog fills itself off the GUI
    // thread.
    w.pm2()->actions()[1]->trigger();
    for (int i = 0; i < 400 && !refreshed; ++i) {
        ProcessEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(refreshed);
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_EQ(dlg->windowTitle(), "Situação");
    EXPECT_TRUE(dlg->RefreshTimer()->isActive());
    EXPECT_EQ(dlg->RefreshTimer()->interval(), TStatusDialog::kRefreshMs);
    // The dialog refreshes at least as often as the window's 5000 ms tmrSituacao.
    EXPECT_LE(TStatusDialog::kRefreshMs, 5000);

    // Cell for cell the tables of --status.
    const auto tables = StatusTables(CollectStatus(frm.StatusInputs()));
    ASSERT_EQ(dlg->Tables().size(), tables.size());
    for (size_t t = 0; t < tables.size(); ++t) {
        QTableWidget* tw = dlg->Tables()[t];
        EXPECT_EQ(dlg->Titles()[t]->text().toStdString(), tables[t].Title);
        ASSERT_EQ(tw->columnCount(), static_cast<int>(tables[t].Header.size()));
        for (int c = 0; c < tw->columnCount(); ++c)
            EXPECT_EQ(tw->horizontalHeaderItem(c)->text().toStdString(), tables[t].Header[c]);
        ASSERT_EQ(tw->rowCount(), static_cast<int>(tables[t].Rows.size())) << tables[t].Title;
        for (int r = 0; r < tw->rowCount(); ++r)
            for (int c = 0; c < tw->columnCount(); ++c)
                EXPECT_EQ(tw->item(r, c)->text().toStdString(), tables[t].Rows[r][c])
                    << t << "," << r << "," << c;
    }
    // The cells carry what the operator needs: the failing step's line, an age, a count.
    const auto cellsOf = [&](size_t t) {
        QStringList all;
        for (int r = 0; r < dlg->Tables()[t]->rowCount(); ++r)
            for (int c = 0; c < dlg->Tables()[t]->columnCount(); ++c)
                all << dlg->Tables()[t]->item(r, c)->text();
        return all;
    };
    EXPECT_TRUE(cellsOf(1).contains("Erro Produto - x"));
    // Table 0 shows the Cadastros run's end time together with its age of 30 s.
    EXPECT_TRUE(cellsOf(0).contains("2024-01-01 09:59:30 (30 s ago)"));
    EXPECT_TRUE(cellsOf(2).contains("PEDIDO (not imported)"));

    // A later run is shown at the next refresh; the tray counts it.
    SaveChannelRun(TChannel::Cadastros, run(1, {{"Seção", TStepResult::Failed, "Erro Seção - y", 1}}));
    refreshed = false;
    dlg->Refresh();
    for (int i = 0; i < 400 && !refreshed; ++i) {
        ProcessEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(refreshed);
    EXPECT_TRUE(cellsOf(1).contains("Erro Seção - y"));
    w.UpdateTrayToolTip();
    EXPECT_EQ(w.trycn1()->toolTip(), "Quorvel - 2 canais com falha");
    dlg->hide();
    // Hiding the dialog stops its refresh timer.
    EXPECT_FALSE(dlg->RefreshTimer()->isActive());
    EXPECT_EQ(w.pm1()->actions()[1]->objectName(), "mniSituacao2");
}

// The quorvel program as built, started offscreen with a home folder: the autostart entry it
// writes starts it again with that folder, and --no-autostart writes none.
TEST(Program, AutostartEntryCarriesTheHomeFolder) {
    namespace fs = std::filesystem;
    // The program is looked up next to the test binary: the parent of its folder, then
    // src/quorvel.
    const fs::path built = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "quorvel";
    ASSERT_TRUE(fs::exists(built)) << built;
    // A copy under a name of its own: a "quorvel" running elsewhere on the machine would make
    // this one a second copy, refused by the single-instance check.
    qvtest::TempHome binDir;
    const fs::path bin = binDir.Path() / ("quorvel-test-" + std::to_string(getpid()));
    fs::copy_file(built, bin);
    qvtest::TestDatabase db;
    db.Exec("INSERT INTO PARAMETROS (SITE_TIMER_CADASTRO) VALUES (60)");
    for (const bool autostart : {true, false}) {
        qvtest::TempHome tmp;
        // The space in the home folder's name exercises the quoting of --home in the autostart
        // entry's Exec line.
        const fs::path home = tmp.Path() / "loja da esquina";
        fs::create_directories(home / "ini");
        std::ofstream(home / "ini" / "config.ini") << "[CONEXAO]\nBase=" << db.Name() << "\nHost=127.0.0.1\n";
        const fs::path entry = tmp.Path() / "config" / "autostart" / "Quorvel.desktop";
        std::vector<std::string> args{bin.string(), "--home", home.string()};
        if (!autostart) args.push_back("--no-autostart");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // A minimal environment: offscreen Qt, a config folder under the temporary home so the
        // autostart entry lands in tmp/config/autostart, and only the database password and
        // runtime folder passed through.
        std::vector<std::string> env{"QT_QPA_PLATFORM=offscreen",
                                     "XDG_CONFIG_HOME=" + (tmp.Path() / "config").string(),
                                     "HOME=" + tmp.Path().string(), "PATH=/usr/bin:/bin"};
        for (const char* keep : {"QUORVEL_DB_PASSWORD", "XDG_RUNTIME_DIR"})
            if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
        // The entry is written at the end of the start-up; the marker file within ten seconds of it.
        for (int i = 0; i < 300 && !fs::exists(home / "tmp.stf"); ++i) usleep(100000);
        const bool started = fs::exists(home / "tmp.stf");
        // The child is stopped and reaped with waitpid before any assertion can end the test, so
        // no process outlives it.
        kill(pid, SIGTERM);
        int st = 0;
        waitpid(pid, &st, 0);
        ASSERT_TRUE(started) << "the program did not start";
        if (autostart) {
            ASSERT_TRUE(fs::exists(entry));
            // The Exec line must equal DesktopExecValue for this binary and home, and must pass
            // the home folder quoted after --home.
            EXPECT_NE(qvtest::ReadFile(entry).find("\nExec=" + DesktopExecValue(bin, home) + "\n"),
                      std::string::npos)
                << qvtest::ReadFile(entry);
            EXPECT_NE(qvtest::ReadFile(entry).find(" --home \"" + home.string() + "\"\n"), std::string::npos);
        } else {
            EXPECT_FALSE(fs::exists(entry));
        }
    }
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The offscreen platform is set only when none is given, and before QApplication is built,
    // since the platform is chosen at construction. InitGoogleTest runs first so that gtest's own
    // flags are removed from argv.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
