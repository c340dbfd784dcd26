// quorvel: the window program.
#include <sys/stat.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/FrmQuorvel.h"
#include "gui/QuorvelWindow.h"
#include "shared/AppConfig.h"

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

    // Workers still running at the end are not waited for: the program leaves with quick_exit,
    // so the window's state stays in place for them until the process is gone.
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
    std::fflush(stdout);
    std::quick_exit(rc);
}
