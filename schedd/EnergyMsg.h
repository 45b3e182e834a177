#pragma once
// One energy report for a user's energy output file, queued for the energy
// data handler thread. Reference counted: the last release deletes the
// message and its output file.
#include <atomic>

#include "util/String.h"

class EnergyOutputFile;

class EnergyMsg {
public:
    EnergyMsg() = default;
    EnergyMsg(const EnergyMsg&) = delete;
    EnergyMsg& operator=(const EnergyMsg&) = delete;

    int get_ref(const char* who);
    int rel_ref(const char* who);
    int display_ref() const { return ref_count.load(); }

    // Writes the text into the output file: 0 without a file, else the
    // write's result (-1 when the file could not be opened or written).
    int handleMsg();
    void dumpEnergyMsg();

    // Takes ownership of the file.
    void energyFile(EnergyOutputFile* f);
    EnergyOutputFile* energyFile() const { return energy_file; }

    int msg_type = 1;
    string msg;
    string step_id;
    bool mail_notify = false;
    string notify_user;
    string submit_host;
    string submit_user;

private:
    ~EnergyMsg();
    std::atomic<int> ref_count{0};
    EnergyOutputFile* energy_file = nullptr;
};
