#pragma once
// qvreinitcmd: the cluster's energy coefficients. It loads the average of
// the nodes' coefficient files into the configuration database, compares a
// coefficient file with the database, checks for stored tags and
// coefficients, removes the coefficients, fits coefficients to a node's
// measurements, and measures the node (nominal frequency, turbo, rates).
#include "energy/NodeCoEfficients.h"
#include "energy/QvCoEfficients.h"
#include "util/String.h"
#include "util/Vector.h"

int qvreinitcmd_main(int argc, char** argv);

namespace qvreinit {

// The average over the nodes, frequency by frequency, appended to coeffRes:
// 0; or -1 when a node set's frequencies are not the first set's (its hosts
// join badNodes and nothing is appended).
int cal_coeff_avg(NodeCoEfficients& allNodes, QvCoEfficients& coeffRes, Vector<string>& badNodes);
// The power (pres) and time (tres) coefficients of a measurement file of
// seven lines of seven numbers: 0, -1 without a name, -2 when it cannot be
// opened, -3 for more than seven lines, -4 for fewer lines or values (ours),
// or the fit's negative result.
int handle_optionA(const char* mla_infile, Vector<double>& pres, Vector<double>& tres);
// The energy line of a measurement from the energy counter (microjoules)
// and time (microseconds) before and after; a time of 0 counts as 1.
void print_pt(const unsigned long long* power, const unsigned long long* eltime);
// An environment variable as a number: "2E3" is 2 * 10^3; -1 when unset.
double getNum(const char* envstr);
// Whether the processor reports turbo boost (CPUID leaf 6, EAX bit 1).
// Replaceable, so both branches can be tested.
extern bool (*turbo_available)();

}  // namespace qvreinit
