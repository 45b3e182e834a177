// The supernode listings: machines and idle machines per supernode, or per
// super segment, shuffle-exchange segment and sector.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands/qvrstatus/QvrstatusListing.h"

// Indexed by supernode number. A null slot means that no machine has been counted for that number.
SUPER_STATUS* super_table[SuperNodeSlots];
// The first index is the kind: 0 segment, 1 shuffle, 2 sector. KindPrefix, KindColumn and the
// array in CountAcrossSuper keep the same order and have to change together.
SUPER_STATUS* across_table[3][AcrossSlots];

namespace {

const char* const KindPrefix[3] = {"segment_", "shuffle_", "sector_"};
const DispSpecs KindColumn[3] = {DSP_SUPER_SEGMENT_NAME, DSP_SUPER_SHUFFLE_NAME, DSP_SUPER_SECTOR_NAME};

// Creates the row with its first machine, naming it from prefix and number padded to three digits:
// 7 gives "supernode_007", 1234 gives "supernode_1234". Only a state of exactly "Idle" counts as
// idle; a null state still counts the machine.
void countInto(SUPER_STATUS*& slot, const char* prefix, int number, const char* startd_state) {
    if (slot == nullptr) {
        slot = static_cast<SUPER_STATUS*>(std::calloc(1, sizeof(SUPER_STATUS)));
        if (slot == nullptr) OutOfMemory();
        char name[64];
        std::snprintf(name, sizeof name, "%s%03d", prefix, number);
        slot->group = dupText(name);
    }
    slot->machs_num += 1;
    if (startd_state != nullptr && strcmp(startd_state, "Idle") == 0) slot->idle_machs += 1;
}

// Capping the counts at 999999 keeps them within the 6 characters both init functions set for
// these columns. A null row in SHOW_INFO mode prints nothing, so empty slots can be passed in.
void printRow(DispSpecs nameColumn, int mode, SUPER_STATUS* s) {
    std::string line;
    if (mode == SHOW_HEADER) {
        line = headerCell(nameColumn) + " " + headerCell(DSP_SUPER_NUMBER_OF_MACHINES) + "      " +
               headerCell(DSP_SUPER_IDLE);
    } else if (mode == SHOW_INFO && s != nullptr) {
        line = cellOf(nameColumn, orEmpty(s->group)) + " " +
               cellOf(DSP_SUPER_NUMBER_OF_MACHINES, std::to_string(p_imax(s->machs_num, 999999))) + "      " +
               cellOf(DSP_SUPER_IDLE, std::to_string(p_imax(s->idle_machs, 999999)));
    } else {
        return;
    }
    PrintLine(line);
}

}  // namespace

// Numbers outside the tables are counted nowhere.
void CountSuperNode(int supernode, const char* startd_state) {
    if (supernode < 0 || supernode >= SuperNodeSlots) return;
    countInto(super_table[supernode], "supernode_", supernode, startd_state);
}

// Each number is checked by itself: with segment -1, shuffle 4 and sector 2 the machine is still
// counted in shuffle_004 and sector_002.
void CountAcrossSuper(int segment, int shuffle, int sector, const char* startd_state) {
    const int numbers[3] = {segment, shuffle, sector};
    for (int k = 0; k < 3; ++k)
        if (numbers[k] >= 0 && numbers[k] < AcrossSlots)
            countInto(across_table[k][numbers[k]], KindPrefix[k], numbers[k], startd_state);
}

void DisplaySuperFormat(int mode, SUPER_STATUS* s) { printRow(DSP_SUPER_NODE_NAME, mode, s); }

void DisplayAcrossSuperFormat(int mode, SUPER_STATUS* s, int kind) {
    if (kind < 0 || kind > 2) return;
    printRow(KindColumn[kind], mode, s);
}

// Slots are set to null after freeing, so a second call does no harm and counting can start again.
void FreeSuperTables() {
    for (SUPER_STATUS*& s : super_table) {
        if (s != nullptr) std::free(s->group);
        std::free(s);
        s = nullptr;
    }
    for (auto& kind : across_table)
        for (SUPER_STATUS*& s : kind) {
            if (s != nullptr) std::free(s->group);
            std::free(s);
            s = nullptr;
        }
}
