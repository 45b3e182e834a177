// The energy listings: the cluster's coefficient sets (-e) and its capping
// figures (-p).
#include <cstdio>

#include "api/common/ListingText.h"
#include "commands/qvrstatus/QvrstatusListing.h"
#include "config/QvCluster.h"

namespace {

// f must hold exactly one conversion, for a double. snprintf cuts the result at 127 characters and
// ends it with a null, so an outsized value is shortened rather than written past buf.
std::string format(const char* f, double v) {
    char buf[128];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

}  // namespace

void CreateEnergyCoeffsStatusShort(QvCluster* cl, ENERGY_COEFFS_STATUS* status, string /*cluster_name*/) {
    if (cl == nullptr || status == nullptr) return;
    // The cluster keeps its coefficient records as the configuration
    // database holds them, with no readable set in them yet: each entry
    // refers to no set, so the record stays without sets.
    if (cl->energy_coeff_count() > 0) status->energy_coefficients.clear();
}

void CreateEnergyCappingStatusShort(QvCluster* cl, ENERGY_CAPPING_STATUS* status, string /*cluster_name*/) {
    if (cl == nullptr || status == nullptr) return;
    // The figures are fetched once, so all fields of the record come from the same call. Energies
    // are stored in the cluster's own unit; the listing converts them.
    const QvEngCappingStats c = cl->get_capping_stats();
    status->energy_ac = c.ac_energy;
    status->energy_ac_accu = c.ac_energy_accu;
    status->energy_non_comp_week = c.non_comp_ac_energy;
    status->energy_non_comp_accu = c.non_comp_ac_energy_accu;
    status->energy_capping = c.capping_kwh;
    status->start_time = c.first_update_time;
    status->reset_time = c.reset_time;
}

void DisplayEnergyCoeffsStatusShort(int showType, ENERGY_COEFFS_STATUS* status) {
    if (showType != SHOW_INFO || status == nullptr) return;
    std::string text;
    SimpleVector<ENERGY_COEFFICIENTS>& v = status->energy_coefficients;
    // With no sets the loop adds nothing and just the closing blank line is printed.
    for (int i = 0; i < v.size(); ++i) {
        const ENERGY_COEFFICIENTS& e = v[i];
        // The frequency is divided by a million to give GHz and held between 0 and 9: 2300000
        // prints as 2.30, a negative value as 0.00 and 12000000 as 9.00.
        double ghz = static_cast<double>(static_cast<long long>(e.power_frequency)) / 1000000.0;
        if (ghz < 0) ghz = 0;
        if (ghz > 9.0) ghz = 9.0;
        text += "Frequency: ";
        text += format("%.2f GHz\n", ghz);
        text += "Coefficients: ";
        text += format("A = %.2f  ", e.power_factor_a) + format("B = %.2f  ", e.power_factor_b) +
                format("C = %.2f  ", e.power_factor_c) + format("D = %.2f  ", e.power_factor_d) +
                format("E = %.2f  ", e.power_factor_e) + format("F = %.2f\n", e.power_factor_f);
        text += "\n";
    }
    text += "\n";
    PrintLine(text);
}

void DisplayEnergyCappingStatusShort(int showType, ENERGY_CAPPING_STATUS* s) {
    if (showType != SHOW_INFO || s == nullptr) return;
    // A kilowatt-hour is 3600000 joules, so an energy of 7200000 prints as 2.00 kWh. The threshold
    // is not divided, as it comes from capping_kwh and is already in kWh.
    constexpr double J = 3600000.0;
    std::string t;
    t += "AC Energy Capping Threshold     :    ";
    t += format("%.2f kWh\n", s->energy_capping);
    t += "Weekly AC Energy                :    ";
    t += format("%.2f kWh\n", s->energy_ac / J);
    t += "Total AC Energy Use             :    ";
    t += format("%.2f kWh\n", s->energy_ac_accu / J);
    t += "Non-Compute Nodes AC Energy     :    ";
    t += format("%.2f kWh\n", s->energy_non_comp_week / J);
    t += "Non-Compute Nodes AC Energy Accu:    ";
    t += format("%.2f kWh\n", s->energy_non_comp_accu / J);
    t += "Cluster Start Time              :    ";
    // The result of NLS_Time_r is a temporary, but the append copies its text before the statement
    // ends.
    t += NLS_Time_r(static_cast<time_t>(s->start_time)).data();
    t += "\n";
    t += "Cluster Reset Time              :    ";
    t += NLS_Time_r(static_cast<time_t>(s->reset_time)).data();
    t += "\n\n";
    PrintLine(t);
}
