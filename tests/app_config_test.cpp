// The program's own settings (section QUORVEL): whole-number settings out of range fall back to
// their defaults, and each refusal is written to the error log at start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shared/AppConfig.h"
#include "shared/ErrorLog.h"
#include "shared/IniFile.h"
#include "shared/TextUtil.h"
#include "support/TestSupport.h"

namespace {

using namespace qv;

// Each case sets some lines of the QUORVEL section and expects all four values and the full list
// of warnings. A refused value keeps the setting's default (connect 10, timeout 60, reply 256,
// transfer 30) and adds one warning. An empty value counts as not set and warns of nothing. A
// whole number as large as 99999999999 is refused like 1.5 or 30s.
TEST(AppConfig, WholeNumberSettingsOutOfRangeFallBackToTheirDefaults) {
    struct Case {
        std::string lines;
        int connect, total, maxReply;
        std::vector<std::string> warnings;
        // Last and defaulted, so only the HttpMaxTransfer cases give it; every other case expects
        // the default 30.
        int maxTransfer = 30;
    };
    // The common middle of each warning; the unit after it (seconds, MiB, minutes) and the default
    // named differ per setting.
    const std::string w = " is not a whole number of ";
    // Keys differing only in case still match: each warning names the setting in its usual
    // spelling and shows the value as it was written.
    const Case cases[] = {
        {"", 10, 60, 256, {}},
        {"HttpConnectTimeout=3\r\nHttpTimeout=20\r\nHttpMaxReply=64", 3, 20, 64, {}},
        {"HttpTimeout=", 10, 60, 256, {}},  // empty: not set
        {"HttpTimeout=0",
         10,
         60,
         256,
         {"QUORVEL HttpTimeout=0" + w + "seconds above 0: the default 60 is used"}},
        {"HttpConnectTimeout=-5",
         10,
         60,
         256,
         {"QUORVEL HttpConnectTimeout=-5" + w + "seconds above 0: the default 10 is used"}},
        {"HttpTimeout=abc",
         10,
         60,
         256,
         {"QUORVEL HttpTimeout=abc" + w + "seconds above 0: the default 60 is used"}},
        {"HttpTimeout=1.5",
         10,
         60,
         256,
         {"QUORVEL HttpTimeout=1.5" + w + "seconds above 0: the default 60 is used"}},
        {"HttpTimeout=30s",
         10,
         60,
         256,
         {"QUORVEL HttpTimeout=30s" + w + "seconds above 0: the default 60 is used"}},
        {"HttpTimeout=99999999999",
         10,
         60,
         256,
         {"QUORVEL HttpTimeout=99999999999" + w + "seconds above 0: the default 60 is used"}},
        {"HttpMaxReply=0",
         10,
         60,
         256,
         {"QUORVEL HttpMaxReply=0" + w + "MiB above 0: the default 256 is used"}},
        {"HttpMaxTransfer=90", 10, 60, 256, {}, 90},
        {"HttpMaxTransfer=0",
         10,
         60,
         256,
         {"QUORVEL HttpMaxTransfer=0" + w + "minutes above 0: the default 30 is used"}},
        {"HttpMaxTransfer=1h",
         10,
         60,
         256,
         {"QUORVEL HttpMaxTransfer=1h" + w + "minutes above 0: the default 30 is used"}},
        {"httpconnecttimeout=0\r\nHTTPTIMEOUT=-1\r\nHttpMaxReply=x",
         10,
         60,
         256,
         {"QUORVEL HttpConnectTimeout=0" + w + "seconds above 0: the default 10 is used",
          "QUORVEL HttpTimeout=-1" + w + "seconds above 0: the default 60 is used",
          "QUORVEL HttpMaxReply=x" + w + "MiB above 0: the default 256 is used"}},
    };
    // Each case is parsed from text with the section header and CR LF line ends, as an ini file
    // holds them.
    for (const Case& c : cases) {
        const TAppConfig cfg =
            TAppConfig::FromIni(TIniFile::FromText("[QUORVEL]\r\n" + c.lines + "\r\n"), "/h");
        EXPECT_EQ(cfg.HttpConnectTimeout, c.connect) << c.lines;
        EXPECT_EQ(cfg.HttpTimeout, c.total) << c.lines;
        EXPECT_EQ(cfg.HttpMaxReply, c.maxReply) << c.lines;
        EXPECT_EQ(cfg.HttpMaxTransfer, c.maxTransfer) << c.lines;
        // Compared as a whole vector, so a missing, extra or reordered warning fails the case.
        EXPECT_EQ(cfg.Warnings, c.warnings) << c.lines;
    }
}

// The same rules for the sales overlap: default 120 minutes, key matched in any case, and 2h
// refused as not a whole number.
TEST(AppConfig, PosSalesOverlapInMinutes) {
    const std::string w = " is not a whole number of minutes above 0: the default 120 is used";
    struct Case {
        std::string Line;
        int Overlap;
        std::vector<std::string> Warnings;
    };
    const Case cases[] = {
        {"", 120, {}},
        {"PosSalesOverlap=", 120, {}},
        {"PosSalesOverlap=240", 240, {}},
        {"possalesoverlap=30", 30, {}},
        {"PosSalesOverlap=0", 120, {"QUORVEL PosSalesOverlap=0" + w}},
        {"PosSalesOverlap=2h", 120, {"QUORVEL PosSalesOverlap=2h" + w}},
    };
    for (const Case& c : cases) {
        const TAppConfig cfg =
            TAppConfig::FromIni(TIniFile::FromText("[QUORVEL]\r\n" + c.Line + "\r\n"), "/h");
        EXPECT_EQ(cfg.PosSalesOverlap, c.Overlap) << c.Line;
        EXPECT_EQ(cfg.Warnings, c.Warnings) << c.Line;
    }
}

// Through LoadAppConfig the refusals reach the error log, stamped with the fixed clock's time;
// HttpMaxReply=512 is above the default and is kept. The log lists HttpConnectTimeout before
// HttpTimeout although the file gives them the other way round, so warnings follow the settings'
// own order, not the file's.
TEST(AppConfig, RefusedSettingsAreLoggedAtStart) {
    qvtest::TempHome home("[QUORVEL]\r\nHttpTimeout=0\r\nHttpConnectTimeout=-5\r\nHttpMaxReply=512\r\n");
    qvtest::ScopedClock clock(EncodeDateTime(2025, 3, 5, 8, 0, 0));
    const TAppConfig& cfg = LoadAppConfig();
    EXPECT_EQ(cfg.HttpTimeout, 60);
    EXPECT_EQ(cfg.HttpConnectTimeout, 10);
    EXPECT_EQ(cfg.HttpMaxReply, 512);
    EXPECT_EQ(
        qvtest::ReadFile(ErrorLogPath()),
        "05/03/2025 08:00:00 - QUORVEL HttpConnectTimeout=-5 is not a whole number of seconds above 0: the "
        "default 10 is used\r\n"
        "05/03/2025 08:00:00 - QUORVEL HttpTimeout=0 is not a whole number of seconds above 0: the default "
        "60 "
        "is used\r\n");
    // Puts the program-wide config back to its defaults so that the tests after this one do not
    // run with the one loaded here.
    SetAppConfig(TAppConfig{});
}

// The picture limit in megapixels, whole and above 0 like the others; the private CA's file taken
// from the home folder when relative, and said at start when it cannot be read.
TEST(AppConfig, PictureLimitAndCaFile) {
    qvtest::TempHome home;
    // A readable CA file at ini/ca.pem under the home folder, used by the relative and the
    // absolute CaFile cases.
    std::filesystem::create_directories(home.Path() / "ini");
    { std::ofstream(home.Path() / "ini" / "ca.pem") << "-----BEGIN CERTIFICATE-----\n"; }
    // A relative CaFile is joined to the home folder given to FromIni, and an absolute one is
    // kept. nao.pem does not exist: it is still joined to the home folder, but a warning is added.
    // With no CaFile the path is empty, and MaxImagePixels defaults to 100.
    const struct {
        std::string Lines;
        int Pixels;
        std::filesystem::path Ca;
        std::vector<std::string> Warnings;
    } cases[] = {
        {"", 100, "", {}},
        {"MaxImagePixels=250\r\nCaFile=ini/ca.pem", 250, home.Path() / "ini" / "ca.pem", {}},
        {"CaFile=" + (home.Path() / "ini" / "ca.pem").string(), 100, home.Path() / "ini" / "ca.pem", {}},
        {"MaxImagePixels=0",
         100,
         "",
         {"QUORVEL MaxImagePixels=0 is not a whole number of megapixels above 0: the default 100 is used"}},
        {"MaxImagePixels=1.5\r\nCaFile=nao.pem",
         100,
         home.Path() / "nao.pem",
         {"QUORVEL MaxImagePixels=1.5 is not a whole number of megapixels above 0: the default 100 is used",
          "QUORVEL CaFile=nao.pem: " + (home.Path() / "nao.pem").string() +
              " cannot be read; HTTPS requests will fail until it can"}},
    };
    for (const auto& c : cases) {
        const TAppConfig cfg =
            TAppConfig::FromIni(TIniFile::FromText("[QUORVEL]\r\n" + c.Lines + "\r\n"), home.Path());
        EXPECT_EQ(cfg.MaxImagePixels, c.Pixels) << c.Lines;
        EXPECT_EQ(cfg.CaFile, c.Ca) << c.Lines;
        EXPECT_EQ(cfg.Warnings, c.Warnings) << c.Lines;
    }
}

}  // namespace
