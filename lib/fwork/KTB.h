#pragma once
// The network resource table interface of the parallel runtime (the
// network-table loader). Here a stand-in serves it when
// "<prefix>/var/run/quarv/ktb" exists (the prefix is QV_SYSROOT); without
// that directory create gives null, as on a node without the runtime.
//
// The stand-in keeps each window's state in "<dir>/<adapter>/window.<id>"
// (the table loaded in it, enabled or disabled, its preemption state), so
// a restarted startd finds it again, appends one line per call to
// "<dir>/journal", and takes the outcomes it is told to give from
// "<dir>/faults". startd/README.md describes the three forms.
#include <cstdint>
#include <vector>

#include "util/String.h"

// One task entry of a table, as the loader takes it.
struct KtbTask {
    int task_id = 0;
    int window = -1;
    int logical_id = 0;
    int switch_node = 0;
    int lmc = 0;
    int port = 0;
    bool operator==(const KtbTask&) const = default;
};

// A table as the loader takes it: its identity and its task entries.
struct KtbTable {
    int job_key = 0;
    string step_id;
    int context_id = 0;
    int table_id = 0;
    uint64_t network_id = 0;
    std::vector<KtbTask> tasks;
};

// What a window holds.
struct KtbWindow {
    bool loaded = false;
    KtbTable table;
    bool enabled = true;
    int preempt_state = 0;
    // Checks for disable since the last disable or enable.
    int checks = 0;
    bool consumed = false;
};

class KTB {
public:
    static constexpr unsigned int DefaultCommandVersion = 1200;
    // The calls, named in the journal as callName gives them.
    enum Call { LOAD = 0, UNLOAD, CLEAN, ENABLE, DISABLE, CHECK_FOR_DISABLE, PREEMPT, CONSUME, FREE };
    // A window's preemption states (the answers of CHECK_FOR_DISABLE).
    enum { RUNNING = 0, RESUMED = 1, PREEMPTING = 2, PREEMPTED = 3, PREEMPT_FAILED = 4, RESUMING = 5,
           RESUME_FAILED = 6 };
    // The bounds of what the stand-in reads.
    static constexpr long MaxFaultsBytes = 65536;
    static constexpr long MaxWindowBytes = 4 << 20;
    static constexpr int MaxTasks = 65536;
    static constexpr int MaxReason = 256;

    virtual ~KTB();
    // The interface (the caller owns it), or null when the runtime is absent.
    static KTB* create();
    // The loader's directory under the prefix.
    static string directory();
    static const char* callName(Call c);
    // The interface's command version: 1200, unless the directory's
    // "version" file holds another whole number.
    virtual unsigned int getCommandVersion();

    // One call on the windows of an adapter for table t (only its identity
    // counts, but for LOAD). 0 on success; nonzero with the reason in
    // reason. CHECK_FOR_DISABLE answers the windows' preemption state
    // instead (the first window's; RUNNING without one). A name that cannot
    // form a path under the directory is refused.
    virtual int act(Call c, const string& adapter, const std::vector<int>& windows, const KtbTable& t,
                    string& reason);

    // What a window holds now: false when it holds nothing readable.
    static bool readWindow(const string& adapter, int window, KtbWindow& out);

private:
    struct Faults;
    static void readFaults(Faults& f);
    static bool writeWindow(const string& adapter, int window, const KtbWindow& w);
    static void journal(Call c, const string& adapter, const std::vector<int>& windows, const KtbTable& t, int rc);
};
