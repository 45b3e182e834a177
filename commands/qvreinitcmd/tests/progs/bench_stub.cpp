// A benchmark for the measurement test: it moves the counters of the energy
// test file named by QVREINIT_COUNTER_FILE to their "after" readings.
#include <cstdlib>
#include <fstream>

int main() {
    const char* path = std::getenv("QVREINIT_COUNTER_FILE");
    if (path == nullptr) return 2;
    std::ofstream(path, std::ios::trunc) << "energy_uj 15000000\nhw_cycles 4000\nhw_instructions 9000\n"
                                            "hw_membytes_xferred 640\n";
    return 0;
}
