#pragma once
// The node's CPU frequency controls, under the system prefix (SysRoot):
// <prefix>/sys/devices/system/cpu/cpuN/cpufreq/ with scaling_governor,
// scaling_min_freq, scaling_max_freq, scaling_cur_freq and
// scaling_available_frequencies (all frequencies in KHz).
//
// In test mode (setTestInput with a file) the readings come from that file
// instead, in "key value" lines ('#' starts a comment line):
//
//   energy_uj 123456789                    the DC energy counter, microjoules
//   available_frequencies 2400000 2000000  the CPUs' frequencies, KHz
//   current_frequency 2000000              the current frequency, KHz
//   hw_instructions 123456                 a hardware counter (HwUsage.h)
//
// Writes always go to the files under the prefix.
#include <map>
#include <string>

#include "util/SimpleVector.h"
#include "util/String.h"
#include "util/Vector.h"

class QvEnergyUtil {
public:
    enum CapType { CPU_FREQ_MIN = 0, CPU_FREQ_MAX = 1 };

    // The available frequencies of cpu into list (replacing its content):
    // their number, or -1 when they cannot be read.
    static int get_available_freqs(SimpleVector<int>& list, int cpu);
    // The current frequency of cpu, or -1.
    static int get_current_frequency(int cpu);
    // Writes the governor of every CPU: the number of CPUs written, or -1
    // when one could not be written (the others are still tried).
    static int set_all_cpu_governors(const char* governor);
    // Writes the minimum or maximum frequency cap of every CPU; as above.
    static int set_all_cpu_freqs_cap(int type, int freq);
    // CPUs with a cpufreq directory.
    static int get_node_threads();
    // The nominal frequency of cpu: its base_frequency file, else its
    // cpuinfo_max_freq; in test mode the key nominal_frequency. -1 when
    // none can be read.
    static int get_nominal_freq(int cpu);

    // Fits Y = k1*X1 + k2*X2 + k3 by least squares over the points of the
    // three vectors (at least three, all of one length) and replaces out
    // with [k1, k2, k3]: 0, or -1 for vectors of different lengths, too few
    // points, a singular system or a result that is not finite (out is then
    // left alone).
    static int cal_coefficients(const Vector<double>& Y, const Vector<double>& X1, const Vector<double>& X2,
                                Vector<double>& out);

    // The test input file; null or empty: none (read the system files).
    static void setTestInput(const char* path);
    static string testInput();
    // The test file's entries, or empty when there is none or it cannot be
    // read.
    static std::map<std::string, std::string> readTestInput();

private:
    static string cpuFile(int cpu, const char* name);
};
