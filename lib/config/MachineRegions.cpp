#include "config/MachineRegions.h"

#include "config/MachineLock.h"
#include "config/QvConfigReadKeywords.h"
#include "config/QvConfigReader.h"
#include "config/QvMachine.h"
#include "config/QvMachineGroup.h"

void applyConfiguredRegions() {
    const char* fn = __PRETTY_FUNCTION__;
    for (const string& name : QvConfigReader::stanzaNames(STANZA_MACHINE)) {
        auto values = QvConfigReader::stanzaValues(STANZA_MACHINE, name.data());
        string region = values ? values->getString("region") : string("");
        QvMachine* m = QvMachine::find_machine(name.data());
        if (m == nullptr) continue;
        lockMachine(m, fn);
        if (region.empty())
            if (QvMachineGroup* g = m->get_machine_group()) {
                auto gv = QvConfigReader::stanzaValues(STANZA_MACHINE_GROUP, g->name().data());
                if (gv) region = gv->getString("region");
            }
        m->setMyRegion(region);
        unlockMachine(m, fn);
        m->rel_ref(fn);
    }
}

void addRegionKeys() {
    QvConfigReadKeywords::addStanzaKeys(STANZA_MACHINE, {{"region", CV_STRING}});
}
