/*
 * Keeps the process-wide settings record behind a getter and a setter, and maps a weekday number
 * from 1 (Sunday) to 7 to its PARAMETROS column name.
 */
#include "app/SyncSettings.h"

#include <string>

#include "shared/Exceptions.h"

namespace qv {
namespace {
TSyncSettings gSettings;
}  // namespace

const TSyncSettings& SyncSettings() { return gSettings; }

void SetSyncSettings(const TSyncSettings& settings) { gSettings = settings; }

const char* WeekdayColumn(int dayOfWeek) {
    // Element 0 is empty so the day number indexes directly: 1 gives SITE_DOMINGO, 7 gives
    // SITE_SABADO.
    static const char* const kNames[] = {"",           "SITE_DOMINGO", "SITE_SEGUNDA", "SITE_TERCA",
                                         "SITE_QUARTA", "SITE_QUINTA",  "SITE_SEXTA",   "SITE_SABADO"};
    if (dayOfWeek < 1 || dayOfWeek > 7)
        throw Exception("Invalid day of the week: " + std::to_string(dayOfWeek));
    return kNames[dayOfWeek];
}

}  // namespace qv
