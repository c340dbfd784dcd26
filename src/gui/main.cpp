// quorvel: the window program.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/FrmQuorvel.h"
#include "client/thread/ChannelThread.h"
#include "gui/QuorvelWindow.h"
#include "shared/AppConfig.h"

namespace {

int gSignalPipe[2] = {-1, -1};
std::atomic<int> gSignals{0};

// SIGTERM or SIGINT (a session's end, a kill): the first one closes the program as the window's
// closing does; a second one ends it at once.
void OnSignal(int) {
    if (gSignals.fetch_add(1) > 0) _exit(3);
    const char b = 1;
    (void)!write(gSignalPipe[1], &b, 1);
}

}  // namespace

int main(int argc, char** argv) {
    // Everything the program writes (the log with its request bodies, the inbox, state/, the
    // locks) is for its own user and group only, whatever the caller's umask.
    ::umask(027);
    std::string home;
    bool autostart = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--home" && i + 1 < argc) {
            home = argv[++i];
        } else if (a == "--no-autostart") {
            autostart = false;
        } else if (a == "--help" || a == "-h") {
            std::printf(
                "Usage: quorvel [--home DIR] [--no-autostart]\n\n"
                "  --home DIR       folder holding ini/config.ini, Log/, img/ (default: the executable's "
                "folder)\n"
                "  --no-autostart   do not write the autostart entry (~/.config/autostart/Quorvel.desktop)\n"
                "                   that a start otherwise writes when there is none\n");
            return 0;
        } else if (a == "--version") {
            std::printf("quorvel %s\n", QUORVEL_VERSION);
            return 0;
        }
        // Anything else is left to Qt (-platform, -style ...).
    }
    if (!home.empty()) {
        std::error_code ec;
        if (!std::filesystem::is_directory(home, ec)) {
            std::fprintf(stderr, "quorvel: %s is not a folder\n", home.c_str());
            return 2;
        }
        qv::SetHomeDir(home);
    }

    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Quorvel"));
    // Hidden in the notification area the window is no longer "last": only closing it ends.
    app.setQuitOnLastWindowClosed(false);

    if (pipe(gSignalPipe) == 0) {
        struct sigaction sa {};
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
    }

    // When the window closes, the running workers are asked to end and waited for (at most
    // qv::kStopDeadline); the program then leaves with quick_exit, which does not tear down
    // what workers still running past the deadline use.
    auto* frm = new qv::TfrmQuorvel();
    auto* window = new TQuorvelWindow(*frm);
    frm->SetView(window);
    qv::TStartOptions options;
    options.Autostart = autostart;
    // The entry starts the program with the same home folder at the next login.
    if (!home.empty()) options.AutostartHome = qv::HomeDir();
    frm->FormCreate(options);
    if (frm->EndRequested()) std::quick_exit(0);
    window->show();
    const int rc = app.exec();
    frm->RequestStop();
    if (!frm->WaitIdleFor(qv::kStopDeadline)) {
        std::fputs("quorvel: the running channels did not end in time: ending without them\n", stderr);
        std::quick_exit(3);
    }
    qv::JoinChannelThreads(frm);
    std::fflush(stdout);
    std::quick_exit(rc);
}
