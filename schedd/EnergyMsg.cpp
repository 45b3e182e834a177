#include "schedd/EnergyMsg.h"

#include <cstdlib>

#include "schedd/EnergyOutputFile.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

EnergyMsg::~EnergyMsg() { delete energy_file; }

int EnergyMsg::get_ref(const char*) { return ++ref_count; }

int EnergyMsg::rel_ref(const char*) {
    const int n = --ref_count;
    if (n < 0) {
        dprintfx(D_ALWAYS, "EnergyMsg: reference count %d below 0\n", n);
        std::abort();
    }
    if (n == 0) delete this;
    return n;
}

void EnergyMsg::energyFile(EnergyOutputFile* f) {
    if (f == energy_file) return;
    delete energy_file;
    energy_file = f;
}

int EnergyMsg::handleMsg() {
    static const char* const fn = "int EnergyMsg::handleMsg()";
    dprintfx(D_FULLDEBUG, "%s: handle the energy msg\n", fn);
    if (energy_file == nullptr) return 0;
    dprintfx(D_FULLDEBUG, "%s: file name = %s, %p\n", fn, energy_file->fileName().c_str(),
             static_cast<void*>(energy_file));
    int rc = energy_file->open("a");
    if (rc == 0) rc = energy_file->printToFile(msg.c_str());
    else rc = -1;
    energy_file->close();
    return rc;
}

void EnergyMsg::dumpEnergyMsg() {
    dprintfx(D_FULLDEBUG, "%s\n", "void EnergyMsg::dumpEnergyMsg()");
    dprintfx(D_FULLDEBUG | D_DISPLAY, "type = %d, efile = %p\n", msg_type, static_cast<void*>(energy_file));
    dprintfx(D_FULLDEBUG | D_DISPLAY, "energy msg: \n%s\n", msg.c_str());
}
