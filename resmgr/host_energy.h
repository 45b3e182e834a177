#pragma once
// The energy of one node, or the capping queue's totals (joules).
#include <ctime>

class host_energy {
public:
    int flag = 0;
    double ac_eng = 0.0;
    double dc_eng = 0.0;
    double ac_eng_accu = 0.0;
    double dc_eng_accu = 0.0;
    time_t first_update_time = 0;
    time_t reset_time = 0;
    time_t last_update_time = 0;
};
