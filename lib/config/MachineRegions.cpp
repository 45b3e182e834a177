/*
 * Looks up each configured machine's region, from its own stanza or else its group's, and stores
 * it in the machine's record.
 */
#include "config/MachineRegions.h"

#include "config/MachineLock.h"
#include "config/QvConfigReadKeywords.h"
#include "config/QvConfigReader.h"
#include "config/QvMachine.h"

string configuredRegion(const char* machine) {
    auto values = QvConfigReader::stanzaValues(STANZA_MACHINE, machine);
    if (!values) return string("");
    string region = values->getString("region");
    // An empty value counts as none, so it too falls back to the group.
    if (region.empty()) {
        const string group = values->getString("machine_group");
        if (!group.empty())
            if (auto gv = QvConfigReader::stanzaValues(STANZA_MACHINE_GROUP, group.data()))
                region = gv->getString("region");
    }
    return region;
}

void applyConfiguredRegions() {
    const char* fn = __PRETTY_FUNCTION__;
    for (const string& name : QvConfigReader::stanzaNames(STANZA_MACHINE)) {
        QvMachine* m = QvMachine::find_machine(name.data());
        if (m == nullptr) continue;
        // Looked up before the lock is taken, so the record is not locked during the configuration
        // lookups.
        const string region = configuredRegion(name.data());
        lockMachine(m, fn);
        m->setMyRegion(region);
        unlockMachine(m, fn);
        // Gives back the reference that came with find_machine.
        m->rel_ref(fn);
    }
}

void addRegionKeys() {
    QvConfigReadKeywords::addStanzaKeys(STANZA_MACHINE, {{"region", CV_STRING}});
}
