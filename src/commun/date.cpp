/*
 * Formats Unix seconds as a UTC calendar date with integer arithmetic alone, and reads the system
 * clock.
 */
#include "commun/date.h"
#include <chrono>
#include <fmt/format.h>

namespace kelo {

namespace {

// C++ division truncates towards zero, so one is taken off when the signs differ and something
// remains: -1 second falls on day -1, not day 0.
std::int64_t division_plancher(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

}

std::string date_iso(std::int64_t secondes)
{
    std::int64_t jours = division_plancher(secondes, 86400);
    // From the remainder, not from jours * 86400, which overflows for the earliest instants.
    std::int64_t seconde_du_jour = secondes % 86400;
    if (seconde_du_jour < 0)
        seconde_du_jour += 86400;

    // Civil-from-days (Howard Hinnant).
    std::int64_t z = jours + 719468;
    // An era is 400 years, or 146097 days, counted from 1 March so that the leap day ends its
    // year. Day 0 gives z = 719468, era 4, day 135080, year 369, day 306: 1 January 1970.
    std::int64_t ere = division_plancher(z, 146097);
    std::int64_t jour_ere = z - ere * 146097;
    std::int64_t annee_ere = (jour_ere - jour_ere / 1460 + jour_ere / 36524 - jour_ere / 146096) / 365;
    std::int64_t jour_annee = jour_ere - (365 * annee_ere + annee_ere / 4 - annee_ere / 100);
    std::int64_t indice_mois = (5 * jour_annee + 2) / 153;
    std::int64_t jour = jour_annee - (153 * indice_mois + 2) / 5 + 1;
    std::int64_t mois = jour_annee < 306 ? indice_mois + 3 : indice_mois - 9;
    std::int64_t annee = ere * 400 + annee_ere + (mois <= 2 ? 1 : 0);

    // The sign is written apart because a width of 4 would count it: -5 gives "-0005".
    std::string texte_annee = annee < 0 ? fmt::format("-{:04}", -annee) : fmt::format("{:04}", annee);
    return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", texte_annee, mois, jour, seconde_du_jour / 3600,
        (seconde_du_jour % 3600) / 60, seconde_du_jour % 60);
}

std::int64_t maintenant_unix()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t maintenant_unix_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}
