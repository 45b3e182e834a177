#pragma once
// The energy of one node, or the capping queue's totals (joules). Stored in
// the capping queue byte for byte, so the layout is fixed.
#include <cstddef>
#include <cstdint>

class host_energy {
public:
    double ac_eng = 0.0;       // this week
    double dc_eng = 0.0;
    double ac_eng_accu = 0.0;  // beyond the week
    double dc_eng_accu = 0.0;
    int32_t m_flag = 0;        // 1: last accounted as a suspended node
    int32_t reserved = 0;      // written 0
    int64_t first_update_time = 0;
    int64_t last_update_time = 0;
    int64_t reset_time = 0;
};
typedef host_energy NodeEngValue;

static_assert(sizeof(host_energy) == 64, "the capping queue's record is 64 bytes");
static_assert(offsetof(host_energy, ac_eng) == 0 && offsetof(host_energy, dc_eng) == 8 &&
                  offsetof(host_energy, ac_eng_accu) == 16 && offsetof(host_energy, dc_eng_accu) == 24 &&
                  offsetof(host_energy, m_flag) == 32 && offsetof(host_energy, reserved) == 36 &&
                  offsetof(host_energy, first_update_time) == 40 && offsetof(host_energy, last_update_time) == 48 &&
                  offsetof(host_energy, reset_time) == 56,
              "the capping queue's record offsets");
