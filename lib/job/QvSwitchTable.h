#pragma once
// The network table of one network of a parallel step: for each task the
// window, logical id and addressing of the adapter it uses. Entries are
// kept by task id in the order they arrive; a merge adds the entries the
// table lacks. The kinds IP, IB and HFI each own a KTB task block (the
// loader's values of one task, 64 bytes). The table's own lock is traced
// "Switch Table Lock". On the wire it is a data object of attributes of
// its own (the entries as arrays); a kind's block travels apart, through the
// table's own pipeline.
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_set>
#include <vector>

#include "config/QvAdapterUsage.h"
#include "job/QvNetworkUsage.h"
#include "sdo/Context.h"
#include "thread/Semaphore.h"
#include "util/QvPipeLine.h"
#include "util/String.h"
#include "util/Vector.h"

struct KtbTable;

struct QvSwitchTableEntry {
    int task_id = 0;
    int switch_node = 0;
    int adapter_window = -1;
    int adapter_window_index = 0;
    int logical_id = 0;
    int lmc = 0;
    int port_number = 0;
    int preempted_resource = 0;
    // What the adapter gave besides the window; not kept in status files.
    uint64_t used_memory = 0;
    string device_driver;
    string interface_address;
    bool operator==(const QvSwitchTableEntry&) const = default;
};

class QvSwitchTable : public Context {
public:
    static constexpr int KtbBlockSize = 64;
    // The most task entries a table may announce on the wire.
    static constexpr int MaxTotalTasks = 1 << 20;

    QvSwitchTable() = default;
    ~QvSwitchTable() override = default;
    QvSwitchTable(const QvSwitchTable&) = delete;
    QvSwitchTable& operator=(const QvSwitchTable&) = delete;

    const char* type_name() const override { return "QvSwitchTable"; }
    void deallocate() override {
        if (display_ref() == 0) delete this;
    }

    // Adds the entries of t this table lacks (a task id it has keeps its
    // first entry and is logged); the contributors are counted by distinct
    // sender name (an empty name counts as none) and their number goes to
    // *count when given. The entries added.
    int add(QvSwitchTable& t, string& sender, int* count);
    // The task-range merge: the entries of t this table lacks; count
    // becomes the number of entries the table holds. The entries added.
    virtual int addTaskRange(QvSwitchTable& t, int& count);
    // 1 when both describe the same table: network, context, table, step.
    virtual int isSameTable(QvSwitchTable& t);
    // Logs the table: its identity, and with full its entries.
    virtual void display(int full);
    // Sized for a number of tasks.
    virtual void sizeFor(int tasks);
    // The kind's KTB task block; a plain table has none.
    virtual unsigned char* ktbBlock() { return nullptr; }
    // Its size: KtbBlockSize for a kind, 0 for a plain table.
    int ktbDataSize() { return ktbBlock() != nullptr ? KtbBlockSize : 0; }
    // Sets the block from {data, size}: false (nothing changed) for a plain
    // table or any size but KtbBlockSize.
    bool ktbData(const void* data, int size);
    // The table's own pipeline of its block, and the mutex of its setup.
    QvPipeLine& pipeLine() { return _pipe; }
    std::mutex& pipeMutex() { return _pipe_setup; }

    // The wire form: the attributes, with the entries as arrays; a decode
    // that announces more than MaxTotalTasks, arrays of unequal lengths or
    // longer than the total fails and changes nothing.
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }
    int route_payload(QvStream& s) override;
    // The table as the network-table loader takes it (identity and entries).
    // Virtual so that the adapter layer reaches it without this library.
    virtual void ktbTable(KtbTable& out);

    // Adds one entry: 1, or 0 for a task id already present (the first
    // entry stays; logged).
    int addEntry(const QvSwitchTableEntry& e);
    // The entry of task index from what an adapter allocated for it (as
    // addEntry).
    virtual int setEntry(int index, const QvAdapterUsage& usage);
    std::vector<QvSwitchTableEntry> entries();
    int contributors();

    // "(context,table)".
    string& id(string& out) const;

    int totalTasks();
    int tasksUpdated();
    bool isLoaded();
    void isLoaded(bool v);
    // Sets the loaded flag; what it was before.
    bool testAndSetLoaded();
    bool isSent();
    void isSent(bool v);
    bool isKtbDataReady();
    void isKtbDataReady(bool v);

    // Identity, set before the table is shared.
    uint64_t networkId = 0;
    int contextId = 0;
    int tableId = 0;
    int instance = 0;
    int jobKey = 0;
    string jobStepId;
    string protocol;
    bool isUserSpace = false;
    QvNetworkUsage::_subsystem jobMode = QvNetworkUsage::US;
    bool isIPv4 = true;
    // From the network usage the table was built for (filled in with the
    // local build; the adapter selection reads networkType).
    int networkType = 0;
    int immediateSendBuffers = 0;
    bool immediateSendBuffSpec = false;
    int collectiveGroups = 0;
    bool collectiveGrpsSpec = false;
    // The switch adapter's saved network id (set for "mlx4" drivers only).
    uint64_t savedNwid = 0;

protected:
    // Copies the identity of model (no entries, counts or flags).
    void copyIdentity(QvSwitchTable& model);
    friend class QvSwitchTableList;

private:
    int addLocked(QvSwitchTableEntry&& e);
    void toWire();
    int fromWire();
    Element* networkIdElement() const;
    int networkIdFromPeer(Element* e);
    Element* savedNwidElement() const;
    int savedNwidFromPeer(Element* e);
    QvPipeLine _pipe;
    std::mutex _pipe_setup;
    // The entries as the wire carries them, filled only while routed; a
    // table sent to several startds at once is routed by one at a time.
    std::mutex _wire_lock;
    int w_total = 0;
    Vector<int> w_task_ids{0, 5}, w_switch_nodes{0, 5}, w_windows{0, 5}, w_window_indexes{0, 5},
        w_logical_ids{0, 5}, w_lmcs{0, 5}, w_ports{0, 5}, w_preempted{0, 5};
    Vector<int64_t> w_memory{0, 5};
    Vector<String> w_drivers{0, 5}, w_addresses{0, 5};
    Semaphore _lock{1, 0};
    int _total_tasks = 0;
    std::vector<QvSwitchTableEntry> _entries;
    std::unordered_set<int> _task_ids;
    std::set<std::string> _senders;
    bool _loaded = false;
    bool _sent = false;
    bool _ktb_ready = false;
};

// The fields of a KTB task block that a saved table carries, by byte
// position: InfiniBand's task id, window (16 bits), value A, logical id and
// bytes B and C; the host fabric interface's byte D; IP's task id and value
// A. The rest of the block is the loader's. Values in native byte order.
struct KtbTaskBlock {
    enum : int { TaskId = 0, Window = 4, ValueA = 8, LogicalId = 44, ByteB = 48, ByteC = 49, ByteD = 4 };
    static int32_t get32(const unsigned char* b, int at) {
        int32_t v;
        std::memcpy(&v, b + at, sizeof v);
        return v;
    }
    static void put32(unsigned char* b, int at, int32_t v) { std::memcpy(b + at, &v, sizeof v); }
    static int16_t get16(const unsigned char* b, int at) {
        int16_t v;
        std::memcpy(&v, b + at, sizeof v);
        return v;
    }
    static void put16(unsigned char* b, int at, int16_t v) { std::memcpy(b + at, &v, sizeof v); }
    static unsigned char get8(const unsigned char* b, int at) { return b[at]; }
    static void put8(unsigned char* b, int at, unsigned char v) { b[at] = v; }
};

// The kinds, each with its KTB task block.
class QvSwitchTableKind : public QvSwitchTable {
public:
    unsigned char* ktbBlock() override { return _block; }

private:
    unsigned char _block[KtbBlockSize] = {};
};

class QvSwitchTableIP : public QvSwitchTableKind {
public:
    const char* type_name() const override { return "QvSwitchTableIP"; }
    static QvSwitchTable* allocIPSwitchTable() { return new QvSwitchTableIP; }
};

class QvSwitchTableIB : public QvSwitchTableKind {
public:
    const char* type_name() const override { return "QvSwitchTableIB"; }
    static QvSwitchTable* allocIBSwitchTable() { return new QvSwitchTableIB; }
};

class QvSwitchTableHFI : public QvSwitchTableKind {
public:
    const char* type_name() const override { return "QvSwitchTableHFI"; }
    static QvSwitchTable* allocHFISwitchTable() { return new QvSwitchTableHFI; }
};
