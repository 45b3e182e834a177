#pragma once
// The node's energy readings and the DC to AC power conversion.
//
// getearusage fills energy1_input with the node's DC energy counter in
// microjoules: from <prefix>/sys/devices/platform/aem.0/energy1_input, or in
// test mode from the "energy_uj" entry of the test file (QvEnergyUtil). The
// other fields are 0 unless the same directory has them (energy2_input,
// power1_average ... power7_average, power_cap, temp1_input, temp2_input).
//
// dc2ac is a fixed conversion: the power supply is taken as 90% efficient,
// so AC = DC / 0.9 (watts in, watts out; a negative DC gives 0).
struct enrusage {
    unsigned long energy1_input;
    unsigned long energy2_input;
    unsigned long power1_average;
    unsigned long power1_average_interval;
    unsigned long power2_average;
    unsigned long power2_average_interval;
    unsigned long power3_average;
    unsigned long power4_average;
    unsigned long power5_average;
    unsigned long power6_average;
    unsigned long power7_average;
    unsigned long power_cap;
    unsigned long temp1_input;
    unsigned long temp2_input;
};

// 0 when the energy counter was read, -1 otherwise (the record is zeroed
// in both cases first).
int getearusage(enrusage* ru);
double dc2ac(double dc_watts);
