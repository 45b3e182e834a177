#pragma once
// A switch adapter: a high-speed network adapter whose windows parallel
// steps use. Its network, logical id, loader kind, driver, window sizes,
// memory and windows come from the services daemon's description of it,
// "<prefix>/var/run/quarv/vnsd/<adapter name>" (VnsdDescription), and its
// interface state from "<prefix>/sys/class/net/<interface>/operstate".
//
// Description form, one "key value" per line ('#' starts a comment):
//   network_id 7          logical_id 3        ktb_type 32 (1 HFI, 32 IB)
//   driver mlx4_0         saved_nwid 0        memory 1048576
//   windows 0 1 2 3       window_size 4096 65536 (minimum, maximum)
//   state READY           (a connection-state name)
// The file ends with a newline; network_id, windows and state are needed.
#include <cstdint>
#include <vector>

#include "config/QvAdapter.h"
#include "config/QvWindowIds.h"

struct VnsdDescription {
    int64_t network_id = 0;
    int logical_id = 0;
    int ktb_type = 0;
    string driver;
    int64_t saved_nwid = 0;
    uint64_t min_window_size = 0;
    uint64_t max_window_size = 0;
    uint64_t memory = 0;
    std::vector<int> windows;
    AdapterStatus_t state = ADAPTER_STATUS_UNKNOWN;

    // The largest description read and the most windows taken.
    static constexpr long MaxBytes = 65536;
    static constexpr int MaxWindows = 4096;
    enum { READ = 0, BAD = 1, NO_DAEMON = 2 };
    // Reads the description of the adapter: READ, BAD (msg says why; the
    // description is then untouched) or NO_DAEMON (no services-daemon
    // directory). Unknown keys and junk lines are logged and skipped.
    static int read(const string& adapter, VnsdDescription& d, string& msg);
    // The services daemon's directory under the prefix.
    static string directory();
};

// A name that may form one component of a path: not empty, no '/', no
// "." or "..", no NUL.
bool plainAdapterName(const string& name);

// The interface state from the system: GOOD for "up", DOWN for any other
// state, UNCONFIG when the interface is missing.
AdapterStatus_t interfaceOperState(const string& interface_name);

class QvSwitchAdapter : public QvAdapter {
public:
    QvSwitchAdapter() = default;
    explicit QvSwitchAdapter(const char* name) : QvAdapter(name) {}
    QvSwitchAdapter(const QvSwitchAdapter& other);

    QV_Type sub_type() const override { return QV_SwitchAdapterType; }
    const char* type_name() const override { return "QvSwitchAdapter"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }
    QvAdapter* duplicate() const override { return new QvSwitchAdapter(*this); }
    int isKindOf(QV_Type t) override { return t == QV_SwitchAdapterType || QvAdapter::isKindOf(t) ? 1 : 0; }
    bool allSwitchTablesRequired() override { return true; }
    void setAdapterConnectionStateValue(AdapterStatus_t s) override { _connection_state = s; }

    // Refreshes the adapter from its description and its interface: 0, or
    // nonzero with the reason in msg (the adapter is then not ready). A
    // change of readiness is told to the daemon (QvAdapterEvents).
    int record_status(string& msg) override;
    // The windows of the description again (the taken and bad marks stay).
    virtual void restoreWindows();
    // The windows the step's runtime found failed: each of this adapter's
    // is marked bad (the caller holds the managed-resource lock). 0.
    virtual int switchTableFailure(const std::vector<int>& window_ids, string& msg);

    // The table operations go to the network-table loader, for this
    // adapter's windows of the table (its entries with the adapter's logical
    // id). A free gives those windows back, a consume takes them (a
    // restarted step's). An unload that fails marks them bad and makes the
    // adapter not ready, which the daemon hears of (adapterFailure) on the
    // layer's thread. Without a loader a load fails; the rest answer 0. A
    // preempt that succeeds offers the windows to the preempting step.
    int loadSwitchTable(Step& step, QvSwitchTable* t, string& msg) override;
    int unloadSwitchTable(Step& step, QvSwitchTable* t, string& msg) override;
    int preemptSwitchTable(QvSwitchTable* t, string& msg) override;
    int consumeSwitchTable(QvSwitchTable* t, string& msg) override;
    int freeSwitchTable(QvSwitchTable* t, string& msg) override;
    int actSwitchTable(QvSwitchTable& t, CSS_ACTION action) override;
    // This adapter's windows of the table, in entry order.
    std::vector<int> tableWindows(QvSwitchTable& t);

    int64_t networkId() const { return _network_id; }
    int logicalId() const { return _logical_id; }
    int ktbAdapterType() const { return _ktb_type; }
    const string& deviceDriverName() const { return _driver; }
    int64_t savedNwid() const { return _saved_nwid; }
    void savedNwid(int64_t n) { _saved_nwid = n; }
    uint64_t minWindowSize() const { return _min_window_size; }
    uint64_t maxWindowSize() const { return _max_window_size; }
    uint64_t adapterMemory() const { return _memory; }
    virtual int windowCount() { return _windows.count(); }
    virtual int windowId(int i) { return _windows.id(i); }
    QvWindowIds& windowIds() { return _windows; }

    // Takes the description's values (the windows as setIds does).
    void apply(const VnsdDescription& d);

    // Window allocation, under the machine's managed-resource lock. A
    // free window first, else one a step being preempted holds.
    int allocateResources(const QvNetworkReq& req, QvAdapterUsage& usage) override;
    // One window for the request: a free one, or with preempted a marked
    // one (the usage says so). The request's memory is accounted. 1, or 0
    // (usage untouched) when there is none.
    int allocateWindow(const QvNetworkReq& req, QvAdapterUsage& usage, bool preempted);
    // Gives a window and its memory back.
    void releaseWindow(int window_id, uint64_t memory);
    uint64_t usedMemory() const { return _used_memory; }
    // Forgets which windows a preempt offered to a preempting step.
    int clearPreemptedResources() override;

private:
    int toLoader(int call, QvSwitchTable* t, string& msg);
    Element* windowsElement() const;
    int windowsFromPeer(Element* e);
    Element* availableElement() const;
    int availableFromPeer(Element* e);

    int64_t _network_id = 0;
    int _logical_id = 0;
    int _ktb_type = 0;
    string _driver;
    int64_t _saved_nwid = 0;
    int64_t _min_window_size = 0;
    int64_t _max_window_size = 0;
    int64_t _memory = 0;
    mutable QvWindowIds _windows;
    bool _was_ready = false;
    bool _seen = false;
    uint64_t _used_memory = 0;
};
