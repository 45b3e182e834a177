// A step's local network tables in its status file, so that a restarted
// startd gives the adapters back the resources that belong to the step.
//
// Two records: NETWORK_TABLES_SIZE, the number of 40-byte table records, and
// NETWORK_TABLES, the records: ten 32-bit words each in the node's native
// byte order. Per local table, in list order, a header (job key, -, network
// id in words 2-3, context id, table id, job mode, user space, network type,
// entry count m) and m entry records. An entry carries every array value of
// a plain table (steps of version 219 or less); above 219 each kind keeps
// its own words, some taken from the table's KTB task block:
//   word:   0     1        2       3      4        5       6       7
//   plain:  task  node     window  index  logical  lmc     port    preempted
//   IB:     task  block A  window  index  logical  byte C  byte B  preempted
//   HFI:    task  -        window  index  logical  byte D  -       preempted
//   IP:     task  block A  -       -      logical  -       -       -
// Words left out are zero.
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "job/QvSwitchTable.h"
#include "job/StatusFile.h"
#include "startd/StartdStep.h"
#include "startd/StepSwitchTableFunctor.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

constexpr int Words = StartdStep::NetworkTableRecordSize / 4;
using Record = int32_t[Words];

enum Kind { Plain, IP, IB, HFI };

Kind kindOf(const QvSwitchTable* t) {
    const char* n = t->type_name();
    if (std::strcmp(n, "QvSwitchTableIP") == 0) return IP;
    if (std::strcmp(n, "QvSwitchTableIB") == 0) return IB;
    if (std::strcmp(n, "QvSwitchTableHFI") == 0) return HFI;
    return Plain;
}

void putNetworkId(int32_t* r, uint64_t id) { std::memcpy(&r[2], &id, sizeof id); }
uint64_t getNetworkId(const int32_t* r) {
    uint64_t id;
    std::memcpy(&id, &r[2], sizeof id);
    return id;
}

}  // namespace

int StartdStep::saveLocalNetworkTables() {
    static const char* fn = "int StartdStep::saveLocalNetworkTables()";
    const int n = _local_network_tables.size();
    if (n == 0) {
        tables_save_rejected_ = true;
        rejectJob(27, string(""));
        return 0;
    }
    // The tables as they are now, each fetched under the list's lock.
    std::vector<QvSwitchTable*> tables;
    std::vector<std::vector<QvSwitchTableEntry>> entries;
    for (int i = 0; i < n; ++i) {
        QvSwitchTable* t = _local_network_tables.getSwitchTable(i);
        if (t == nullptr) break;
        t->get_ref(fn);
        tables.push_back(t);
        entries.push_back(t->entries());
    }
    auto release = [&] {
        for (QvSwitchTable* t : tables) t->rel_ref(fn);
    };
    size_t count = tables.size();
    for (const auto& e : entries) count += e.size();
    std::vector<int32_t> words(count * Words, 0);

    const bool kinds = getOldestQVVersion() > 219;
    size_t at = 0;
    for (size_t k = 0; k < tables.size(); ++k) {
        QvSwitchTable* t = tables[k];
        const unsigned char* block = t->ktbBlock();
        if (kinds && block == nullptr) {
            release();
            tables_save_rejected_ = true;
            rejectJob(27, string(""));
            return 0;
        }
        int32_t* h = &words[at * Words];
        h[0] = t->jobKey;
        putNetworkId(h, t->networkId);
        h[4] = t->contextId;
        h[5] = t->tableId;
        h[6] = static_cast<int32_t>(t->jobMode);
        h[7] = t->isUserSpace ? 1 : 0;
        h[8] = t->networkType;
        h[9] = static_cast<int32_t>(entries[k].size());
        ++at;
        const Kind kind = kinds ? kindOf(t) : Plain;
        for (const QvSwitchTableEntry& e : entries[k]) {
            int32_t* r = &words[at * Words];
            r[0] = e.task_id;
            r[4] = e.logical_id;
            switch (kind) {
            case Plain:
                r[1] = e.switch_node;
                r[2] = e.adapter_window;
                r[3] = e.adapter_window_index;
                r[5] = e.lmc;
                r[6] = e.port_number;
                r[7] = e.preempted_resource;
                break;
            case IB:
                r[1] = KtbTaskBlock::get32(block, KtbTaskBlock::ValueA);
                r[2] = e.adapter_window;
                r[3] = e.adapter_window_index;
                r[5] = KtbTaskBlock::get8(block, KtbTaskBlock::ByteC);
                r[6] = KtbTaskBlock::get8(block, KtbTaskBlock::ByteB);
                r[7] = e.preempted_resource;
                break;
            case HFI:
                r[2] = e.adapter_window;
                r[3] = e.adapter_window_index;
                r[5] = KtbTaskBlock::get8(block, KtbTaskBlock::ByteD);
                r[7] = e.preempted_resource;
                break;
            case IP:
                r[1] = KtbTaskBlock::get32(block, KtbTaskBlock::ValueA);
                break;
            }
            ++at;
        }
    }
    release();

    lock(fn, __LINE__);
    if (_status_file == nullptr) {
        dprintfx(D_ALWAYS, "%s: Failed to write Local Network Tables. The Status file s NULL.\n", fn);
        unlock(fn, __LINE__);
        return 0;
    }
    int rc = 1;
    if (_status_file->save(StatusFile::NETWORK_TABLES_SIZE, static_cast<int>(count)) ==
        StatusFile::STATUS_FILE_FAILURE) {
        dprintfx(D_ALWAYS, "%s: Failed to write Local Network Tables Size to Status file for step (%s).\n", fn,
                 id().data());
        rc = 0;
    }
    if (_status_file->save(StatusFile::NETWORK_TABLES, words.data(),
                           static_cast<int>(count * NetworkTableRecordSize)) == StatusFile::STATUS_FILE_FAILURE) {
        dprintfx(D_ALWAYS, "%s: Failed to write Local Network Tables to Status file for step (%s).\n", fn,
                 id().data());
        rc = 0;
    }
    unlock(fn, __LINE__);
    return rc;
}

int StartdStep::restoreLocalNetworkTables() {
    static const char* fn = "int StartdStep::restoreLocalNetworkTables()";
    if (_status_file == nullptr) {
        dprintfx(D_DAEMON, "%s: Step %s: No valid status file exist.\n", fn, id().data());
        return 1;
    }
    int count = 0;
    if (_status_file->restore(StatusFile::NETWORK_TABLES_SIZE, count) != StatusFile::STATUS_FILE_OK) {
        dprintfx(D_DAEMON, "%s: Step %s: Failed to restore network table array size from status file.\n", fn,
                 id().data());
        return 1;
    }
    if (count == 0) {
        dprintfx(D_DAEMON, "%s: Step %s: There are no network tables to restore from status file.\n", fn,
                 id().data());
        return 1;
    }
    dprintfx(D_DAEMON, "The network tables buffer size %d.\n", count);
    // The record is as long as the file says; the count is checked against
    // it before anything is read.
    std::string bytes;
    std::vector<int32_t> words;
    try {
        if (_status_file->restore(StatusFile::NETWORK_TABLES, bytes) != StatusFile::STATUS_FILE_OK) {
            dprintfx(D_ALWAYS, "%s: Step %s: Failed to restore network table buffer from status file.\n", fn,
                     id().data());
            return 0;
        }
        if (count > 0 && static_cast<uint64_t>(count) * NetworkTableRecordSize == bytes.size()) {
            words.resize(bytes.size() / sizeof(int32_t));
            std::memcpy(words.data(), bytes.data(), bytes.size());
        }
    } catch (const std::bad_alloc&) {
        dprintfx(D_ALWAYS, "%s: Step %s: Cannot allocate memory for network table array.\n", fn, id().data());
        return 0;
    }
    int rc = 1;
    // A count that does not describe the record's bytes walks nothing.
    if (words.empty()) {
        dprintfx(D_ALWAYS, "%s: Step %s: The network table count %d does not match the %d bytes of the table records.\n",
                 fn, id().data(), count, static_cast<int>(bytes.size()));
        rc = 0;
        count = 0;
    }

    for (int index = 0; index < count;) {
        const int32_t* h = &words[static_cast<size_t>(index) * Words];
        const int m = h[9];
        // The header's entries lie within the records.
        if (m < 0 || static_cast<int64_t>(index) + 1 + m > count) {
            dprintfx(D_ALWAYS, "%s: Step %s: The network table record %d names %d entries beyond the %d records.\n", fn,
                     id().data(), index, m, count);
            rc = 0;
            break;
        }
        QvSwitchTable* t = createNewSwitchTable(m, getNetworkId(h), h[7] != 0);
        if (t == nullptr) {
            dprintfx(D_ALWAYS, "%s: Step %s: Cannot allocate memory for network table object.\n", fn, id().data());
            rc = 0;
            break;
        }
        t->get_ref(fn);
        t->jobKey = h[0];
        t->networkId = getNetworkId(h);
        t->contextId = h[4];
        t->tableId = h[5];
        t->jobMode = h[6] == QvNetworkUsage::IP ? QvNetworkUsage::IP : QvNetworkUsage::US;
        t->isUserSpace = h[7] != 0;
        t->networkType = h[8];
        t->jobStepId = id();
        unsigned char* block = t->ktbBlock();
        if (block == nullptr && std::strcmp(t->type_name(), "QvSwitchTable") != 0) {
            dprintfx(D_ALWAYS, "%s: Step %s: Did not allocate network table buffer.\n", fn, id().data());
            t->rel_ref(fn);
            rc = 0;
            break;
        }
        const Kind kind = kindOf(t);
        for (int i = 1; i <= m; ++i) {
            const int32_t* r = &words[static_cast<size_t>(index + i) * Words];
            QvSwitchTableEntry e;
            e.task_id = r[0];
            e.logical_id = r[4];
            switch (kind) {
            case IP:
                KtbTaskBlock::put32(block, KtbTaskBlock::TaskId, r[0]);
                // Value A goes back too: the save wrote it from the block.
                KtbTaskBlock::put32(block, KtbTaskBlock::ValueA, r[1]);
                break;
            case IB:
                e.adapter_window = r[2];
                e.adapter_window_index = r[3];
                e.preempted_resource = r[7];
                KtbTaskBlock::put32(block, KtbTaskBlock::TaskId, r[0]);
                KtbTaskBlock::put32(block, KtbTaskBlock::ValueA, r[1]);
                KtbTaskBlock::put16(block, KtbTaskBlock::Window, static_cast<int16_t>(r[2]));
                KtbTaskBlock::put32(block, KtbTaskBlock::LogicalId, r[4]);
                KtbTaskBlock::put8(block, KtbTaskBlock::ByteC, static_cast<unsigned char>(r[5]));
                KtbTaskBlock::put8(block, KtbTaskBlock::ByteB, static_cast<unsigned char>(r[6]));
                break;
            case HFI:
                e.adapter_window = r[2];
                e.adapter_window_index = r[3];
                e.preempted_resource = r[7];
                KtbTaskBlock::put8(block, KtbTaskBlock::ByteD, static_cast<unsigned char>(r[5]));
                break;
            case Plain:
                e.switch_node = r[1];
                e.adapter_window = r[2];
                e.adapter_window_index = r[3];
                e.lmc = r[5];
                e.port_number = r[6];
                e.preempted_resource = r[7];
                break;
            }
            t->addEntry(e);
        }
        index += 1 + m;
        if (!_local_network_tables.insertNetworkTable(t))
            dprintfx(D_ALWAYS, "%s: Error while inserting QvSwitchTable to local Tables.\n", fn);
        t->rel_ref(fn);
    }

    _switch_table_count = _local_network_tables.size();
    dprintfx(D_DAEMON, "%s: Step %s: The network tables size %d.\n", fn, id().data(), _switch_table_count);
    if (_switch_table_count > 0) {
        ConsumeSWT consume(string("int StartdStep::restoreLocalNetworkTables(): Consume Switch Table"));
        traverseSwitchTables(consume);
    }
    return rc;
}
