/*
 * Fills an enrusage from the node's sensor files, one number per file, or from test input when
 * that is set. Every counter starts at zero and is overwritten only by a value that parsed, so a
 * zero can also mean that a sensor was not readable. dc2ac converts a wattage on its own and
 * shares no state with the rest.
 */
#include "energy/EnergyUsage.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "energy/QvEnergyUtil.h"
#include "util/SysRoot.h"

namespace {

constexpr const char* AemDir = "/sys/devices/platform/aem.0/";
constexpr double SupplyEfficiency = 0.9;

bool parseCounter(const std::string& text, unsigned long& out) {
    // strtoul would accept a leading minus and wrap it, turning "-1" into the largest unsigned
    // long.
    if (text.empty() || text[0] == '-') return false;
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 10);
    while (end && (*end == ' ' || *end == '\n' || *end == '\t')) ++end;
    if (end == text.c_str() || (end && *end != '\0')) return false;
    out = v;
    return true;
}

bool readCounter(const char* name, unsigned long& out) {
    std::string p = std::string(AemDir) + name;
    std::ifstream in(SysRoot::path(p.c_str()).data());
    std::string line;
    if (!in || !std::getline(in, line)) return false;
    return parseCounter(line, out);
}

}  // namespace

int getearusage(enrusage* ru) {
    if (ru == nullptr) return -1;
    std::memset(ru, 0, sizeof *ru);
    if (!QvEnergyUtil::testInput().empty()) {
        // Test input stands in for all the sensors: only energy1_input is filled, from energy_uj,
        // and the other fields stay 0.
        auto t = QvEnergyUtil::readTestInput();
        auto it = t.find("energy_uj");
        return it != t.end() && parseCounter(it->second, ru->energy1_input) ? 0 : -1;
    }
    // The one counter that is required; without it the call fails.
    if (!readCounter("energy1_input", ru->energy1_input)) return -1;
    const struct {
        const char* name;
        unsigned long* field;
    } others[] = {
        {"energy2_input", &ru->energy2_input},   {"power1_average", &ru->power1_average},
        {"power1_average_interval", &ru->power1_average_interval},
        {"power2_average", &ru->power2_average}, {"power2_average_interval", &ru->power2_average_interval},
        {"power3_average", &ru->power3_average}, {"power4_average", &ru->power4_average},
        {"power5_average", &ru->power5_average}, {"power6_average", &ru->power6_average},
        {"power7_average", &ru->power7_average}, {"power_cap", &ru->power_cap},
        {"temp1_input", &ru->temp1_input},       {"temp2_input", &ru->temp2_input},
    };
    // Results are ignored on purpose: a sensor this node lacks leaves its field at 0.
    for (const auto& o : others) readCounter(o.name, *o.field);
    return 0;
}

// The supply draws more than it delivers: 90 W on the dc side give 100 W ac. Zero and negative
// input give 0.
double dc2ac(double dc_watts) { return dc_watts > 0 ? dc_watts / SupplyEfficiency : 0.0; }
