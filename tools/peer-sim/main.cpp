// peer-sim: the simulated web store web service and Pos Controle service, standalone.
// Serves until interrupted (Ctrl+C or SIGTERM). See README.md for the admin interface.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "PeerSim.h"
#include "shared/AppConfig.h"

namespace {

// Prints the option list with each default; puts adds the final newline.
void Usage() {
    std::puts(
        "usage: peer-sim [options]\n"
        "  --host ADDR        address to listen on (default 127.0.0.1)\n"
        "  --web-port N       web service port (default 18080; 0 = any free port)\n"
        "  --pos-port N       Pos Controle port (default 18081; 0 = any free port)\n"
        "  --home DIR         read the digest key (QUORVEL WebServiceKey) from DIR/ini/config.ini\n"
        "  --key TEXT         the web service digest key (overrides --home)\n"
        "  --company TEXT     accept only this company id (\"cnpj\"); default: any\n"
        "  --pos-key TEXT     Pos Controle subscription key (default sim-subscription-key)\n"
        "  --pos-user TEXT    Pos Controle user (default: any)\n"
        "  --pos-pass TEXT    Pos Controle password\n"
        "  --help");
}

}  // namespace

// Exit status 0 means help was shown or the sims stopped on a signal, 2 means bad arguments or no
// key, and 1 means an exception was raised during setup or serving.
int main(int argc, char** argv) {
    peersim::TPeerSimOptions opt;
    // These fixed defaults replace the options' 0, so a plain run listens on known ports; passing
    // 0 explicitly brings back an ephemeral port.
    opt.WebPort = 18080;
    opt.PosPort = 18081;
    opt.PosKey = "sim-subscription-key";
    std::string home;
    bool keyGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the argument after the current option and advances i so the loop skips it. For
        // example, "--home" given last exits with status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "peer-sim: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            Usage();
            return 0;
        } else if (a == "--host")
            opt.Host = value();
        else if (a == "--web-port")
            opt.WebPort = std::atoi(value().c_str());
        else if (a == "--pos-port")
            opt.PosPort = std::atoi(value().c_str());
        else if (a == "--home")
            home = value();
        else if (a == "--key") {
            opt.WebServiceKey = value();
            // Because of this flag, --key wins over --home whichever comes first on the command
            // line.
            keyGiven = true;
        } else if (a == "--company")
            opt.CompanyId = value();
        else if (a == "--pos-key")
            opt.PosKey = value();
        else if (a == "--pos-user")
            opt.PosUser = value();
        else if (a == "--pos-pass")
            opt.PosPass = value();
        else {
            std::fprintf(stderr, "peer-sim: unknown option %s\n", a.c_str());
            Usage();
            return 2;
        }
    }
    try {
        // The config file is read only when --home was given and --key was not.
        if (!keyGiven && !home.empty()) {
            qv::SetHomeDir(home);
            opt.WebServiceKey = qv::LoadAppConfig().WebServiceKey;
        }
        // An empty key, whether no option gave one or the config held none, stops the program
        // before any port is bound.
        if (opt.WebServiceKey.empty()) {
            std::fprintf(stderr, "peer-sim: no web service key: give --key or --home\n");
            return 2;
        }

        // Block the stop signals before the server threads start, so that only sigwait sees them.
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGINT);
        sigaddset(&stop, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stop, nullptr);

        peersim::TPeerSim sim(opt);
        sim.Start();
        std::printf("peer-sim: web service   http://%s:%d/sinc/\n", sim.Host().c_str(), sim.WebPort());
        std::printf("peer-sim: Pos Controle  %s\n", sim.PosUrl().c_str());
        // The admin address is printed with the web port only, though the Pos Controle port serves
        // it too.
        std::printf("peer-sim: admin         http://%s:%d/_sim/ (also on the Pos Controle port)\n",
                    sim.Host().c_str(), sim.WebPort());
        std::fflush(stdout);

        int sig = 0;
        // Blocks the main thread until SIGINT or SIGTERM arrives; the signal number in sig is not
        // used.
        sigwait(&stop, &sig);
        std::printf("peer-sim: stopping\n");
        sim.Stop();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "peer-sim: %s\n", e.what());
        return 1;
    }
}
