#pragma once
#include <string>

#include "shared/DateTime.h"

namespace qv {

// The 24 synchronisation switches: PARAMETROS columns holding "S" (on) or "N" (off).
#define QV_SYNC_SWITCHES(X)        \
    X(SITE_SINC_PARAMETROS)        \
    X(SITE_SINC_SECAO)             \
    X(SITE_SINC_GRUPO)             \
    X(SITE_SINC_FRETE)             \
    X(SITE_SINC_FRETE_RAIO)        \
    X(SITE_SINC_BANNER)            \
    X(SITE_SINC_CUPOM_DESCONTO)    \
    X(SITE_SINC_FABRICANTE)        \
    X(SITE_SINC_GRUPO_ACOMP)       \
    X(SITE_SINC_FORMA_PGTO)        \
    X(SITE_SINC_VENDEDOR)          \
    X(SITE_SINC_ENV_PESSOA)        \
    X(SITE_SINC_REC_PESSOA)        \
    X(SITE_SINC_PRODUTO)           \
    X(SITE_SINC_FOTO_SECAO)        \
    X(SITE_SINC_FOTO_GRUPO)        \
    X(SITE_SINC_FOTO_BANNER)       \
    X(SITE_SINC_FOTO_FABRICANTE)   \
    X(SITE_SINC_FOTO_PRODUTO)      \
    X(SITE_SINC_REC_PEDIDO)        \
    X(SITE_SINC_ENV_PEDIDO)        \
    X(SITE_SINC_REC_TELEVENDAS)    \
    X(SITE_SINC_ENV_TELEVENDAS)    \
    X(SITE_SINC_DELIVERY)

// Text columns kept as stored (not trimmed).
#define QV_SYNC_TEXTS(X)           \
    X(SITE_RDW_HOST)               \
    X(SITE_RDW_PORT)               \
    X(SITE_RDW_BASE)               \
    X(SITE_POS_CONTROLE_KEY)       \
    X(SITE_POS_CONTROLE_USER)      \
    X(SITE_POS_CONTROLE_PASS)      \
    X(SITE_POS_CONTROLE_URL)       \
    X(SITE_FTP_HOST)               \
    X(SITE_FTP_USER)               \
    X(SITE_FTP_PASS)               \
    X(SITE_FTP_DIRO)               \
    X(SITE_FTP_DIRD)               \
    X(SITE_FTP_PORT)               \
    X(SITE_INI_PDV)                \
    X(SITE_ACEITA_AUTOMATICO)

// The channel periods in seconds (integer columns).
#define QV_SYNC_TIMERS(X)          \
    X(SITE_TIMER_CADASTRO)         \
    X(SITE_TIMER_PRODUTO)          \
    X(SITE_TIMER_PEDIDO)           \
    X(SITE_TIMER_DELIVERY)

// The channel status flags that apply on an open day.
#define QV_SYNC_STATUS(X)          \
    X(SITE_STATUS_CADASTRO)        \
    X(SITE_STATUS_PRODUTO)         \
    X(SITE_STATUS_PEDIDO)          \
    X(SITE_STATUS_DELIVERY)

// One weekday's opening: the flag ("S" = open), the opening and the closing time of day.
struct TSyncDay {
    bool Aberto = false;
    TDateTime Abre;   // time of day
    TDateTime Fecha;  // time of day
};

// The process-wide settings record: filled once at start from ini/config.ini (section CONEXAO)
// and the SITE_ columns of PARAMETROS, read-only afterwards, so workers read it without locks.
// A NULL column reads as empty text, 0 or 00:00:00; switches are on only when they hold "S".
struct TSyncSettings {
    struct {
        std::string Base;
        std::string Host;
        std::string Port = "5432";
        std::string User = "postgres";
        std::string Pass = "280946";
    } CONEXAO;

#define QV_DECLARE_TEXT(name) std::string name;
    QV_SYNC_TEXTS(QV_DECLARE_TEXT)
#undef QV_DECLARE_TEXT

#define QV_DECLARE_FLAG(name) bool name = false;
    QV_SYNC_SWITCHES(QV_DECLARE_FLAG)
    QV_SYNC_STATUS(QV_DECLARE_FLAG)
#undef QV_DECLARE_FLAG

#define QV_DECLARE_INT(name) int name = 0;
    QV_SYNC_TIMERS(QV_DECLARE_INT)
#undef QV_DECLARE_INT

    // SITE_DOMINGO/_ABRE/_FECHA ... SITE_SABADO/_ABRE/_FECHA, indexed 1 = Sunday ... 7 = Saturday
    // (as DayOfWeek); element 0 is unused.
    TSyncDay Dias[8];
};

// The process-wide settings (all defaults until start-up loads them).
const TSyncSettings& SyncSettings();
// Replaces the process-wide settings. Called by start-up before any worker exists (and by tests
// that set the switches a worker reads).
void SetSyncSettings(const TSyncSettings& settings);

// The PARAMETROS columns of the weekday flags, 1 = Sunday ... 7 = Saturday ("SITE_DOMINGO" ...);
// the opening and closing columns add "_ABRE" and "_FECHA".
const char* WeekdayColumn(int dayOfWeek);

}  // namespace qv
