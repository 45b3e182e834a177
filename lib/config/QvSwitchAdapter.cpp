/*
 * Turns the text file that describes a switch adapter into its attributes, status and window pool,
 * and passes network-table calls on to a KTB loader. record_status re-reads the file, combines its
 * state with that of the network interface and reports changes between ready and not ready as
 * events. The table calls run through toLoader, which picks out this adapter's windows and updates
 * the pool according to the result. The pool in _windows is shared by these paths and by
 * allocateResources and releaseWindow, while _was_ready and _seen carry the last known readiness
 * from one call to the next.
 */
#include "config/QvSwitchAdapter.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "config/QvAdapterEvents.h"
#include "config/QvAdapterUsage.h"
#include "config/QvNetworkReq.h"
#include "fwork/KTB.h"
#include "job/QvSwitchTable.h"
#include "sdo/ArrayElement.h"
#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"
#include "util/DebugFlags.h"
#include "util/FileText.h"
#include "util/SysRoot.h"
#include "util/Vector.h"
#include "util/dprintf.h"

namespace {

// The initialiser is there for its side effect: it registers the class under its type tag at
// start-up. The bool merely gives it something to initialise.
const bool installed = [] {
    TypeRegistry::install<QvSwitchAdapter>(QV_SwitchAdapterType);
    return true;
}();

// Walks the enumerators from GOOD to UNCONFIG as consecutive numbers, so a state outside that
// range is not found by name. out is left alone when nothing matches.
bool stateByName(const std::string& name, AdapterStatus_t& out) {
    for (int s = ADAPTER_STATUS_GOOD; s <= ADAPTER_STATUS_UNCONFIG; ++s)
        if (name == translateAdapterConnectionStateName(s)) {
            out = static_cast<AdapterStatus_t>(s);
            return true;
        }
    return false;
}

}  // namespace

// interfaceOperState and VnsdDescription::read ask this before they make the name part of a path.
bool plainAdapterName(const string& name) { return FileText::plainName(name); }

// Tells a missing interface (UNCONFIG) from one that exists but is not running (DOWN). An
// operstate that cannot be read counts as DOWN, and so does any text other than "up", such as
// "dormant".
AdapterStatus_t interfaceOperState(const string& interface_name) {
    if (!plainAdapterName(interface_name)) return ADAPTER_STATUS_UNCONFIG;
    string p = SysRoot::path("/sys/class/net/");
    p += interface_name;
    struct stat st {};
    if (::stat(p.data(), &st) != 0) return ADAPTER_STATUS_UNCONFIG;
    p += "/operstate";
    std::string text;
    if (FileText::readBounded(p.data(), 64, text) != 0) return ADAPTER_STATUS_DOWN;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text == "up" ? ADAPTER_STATUS_GOOD : ADAPTER_STATUS_DOWN;
}

string VnsdDescription::directory() { return SysRoot::path("/var/run/quarv/vnsd"); }

// Returns READ, NO_DAEMON or BAD. d is assigned in one go at the end, so on failure the caller's
// description is unchanged and msg says why.
int VnsdDescription::read(const string& adapter, VnsdDescription& d, string& msg) {
    if (!plainAdapterName(adapter)) {
        msg = "Adapter name \"";
        msg += adapter;
        msg += "\" cannot name a services-daemon description; the adapter is refused.";
        return BAD;
    }
    string dir = directory();
    struct stat st {};
    // A missing directory means that the daemon is not there, whereas a missing file inside an
    // existing directory is the adapter's own problem and gives BAD. record_status turns the two
    // into different states.
    if (::stat(dir.data(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        msg = "The network services daemon cannot be reached for adapter ";
        msg += adapter;
        msg += ".";
        return NO_DAEMON;
    }
    string path = dir;
    path += "/";
    path += adapter;
    std::string text;
    int r = FileText::readBounded(path.data(), MaxBytes, text);
    if (r != 0) {
        msg = "Cannot read the description of adapter ";
        msg += adapter;
        msg += r == -1 ? ": it is missing." : ": it is unreadable or too large.";
        return BAD;
    }
    // The final newline serves as the end mark. Without this test a file cut in the middle of a
    // number would be accepted: "windows 1 123" cut to "windows 1 12" still parses.
    if (text.empty() || text.back() != '\n') {
        msg = "The description of adapter ";
        msg += adapter;
        msg += " is cut short.";
        return BAD;
    }
    VnsdDescription got;
    bool have_nwid = false, have_windows = false, have_state = false;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    // A bad line is logged and skipped, not fatal by itself. It makes the description BAD only
    // when it leaves one of the three required keys unset.
    auto junk = [&](const char* why) {
        dprintfx(D_ALWAYS, "%s: line %d of the description of adapter %s skipped: %s\n", __func__, number,
                 adapter.data(), why);
    };
    while (std::getline(lines, line)) {
        ++number;
        // A # starts a comment anywhere in a line, so no value can contain one. Lines left empty
        // by this are passed over but still counted in the line numbers.
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string key;
        if (!(words >> key)) continue;
        std::vector<std::string> v;
        for (std::string w; words >> w;) v.push_back(w);
        long long n = 0;
        // Demands exactly one value within the given range and leaves it in n, which the branches
        // below then store.
        auto one = [&](long long lo, long long hi) { return v.size() == 1 && FileText::wholeNumber(v[0], lo, hi, n); };
        // A key may occur more than once: the last valid line wins, and a later bad one leaves the
        // earlier value in place.
        if (key == "network_id") {
            if (!one(0, INT64_MAX)) { junk("bad network_id"); continue; }
            got.network_id = n;
            have_nwid = true;
        } else if (key == "logical_id") {
            if (!one(0, INT32_MAX)) { junk("bad logical_id"); continue; }
            got.logical_id = static_cast<int>(n);
        } else if (key == "ktb_type") {
            if (!one(0, INT32_MAX)) { junk("bad ktb_type"); continue; }
            got.ktb_type = static_cast<int>(n);
        } else if (key == "driver") {
            if (v.size() != 1) { junk("bad driver"); continue; }
            got.driver = v[0].c_str();
        } else if (key == "saved_nwid") {
            if (!one(0, INT64_MAX)) { junk("bad saved_nwid"); continue; }
            got.saved_nwid = n;
        } else if (key == "memory") {
            if (!one(0, INT64_MAX)) { junk("bad memory"); continue; }
            got.memory = static_cast<uint64_t>(n);
        } else if (key == "window_size") {
            // Both limits are parsed into locals first, so a line with one bad number or with the
            // limits reversed changes neither field.
            long long lo = 0, hi = 0;
            if (v.size() != 2 || !FileText::wholeNumber(v[0], 0, INT64_MAX, lo) || !FileText::wholeNumber(v[1], 0, INT64_MAX, hi) ||
                lo > hi) {
                junk("bad window_size");
                continue;
            }
            got.min_window_size = static_cast<uint64_t>(lo);
            got.max_window_size = static_cast<uint64_t>(hi);
        } else if (key == "windows") {
            // The list is taken whole or not at all: "windows 3 4 3" is dropped because 3 repeats.
            // A bare "windows" is valid and describes an adapter without windows.
            std::vector<int> ids;
            bool ok = v.size() <= static_cast<size_t>(MaxWindows);
            for (size_t i = 0; ok && i < v.size(); ++i) {
                ok = FileText::wholeNumber(v[i], 0, INT32_MAX, n);
                for (int seen : ids)
                    if (ok && seen == n) ok = false;
                if (ok) ids.push_back(static_cast<int>(n));
            }
            if (!ok) { junk("bad windows (negative, duplicate, not a number or too many)"); continue; }
            got.windows = ids;
            have_windows = true;
        } else if (key == "state") {
            AdapterStatus_t s;
            if (v.size() != 1 || !stateByName(v[0], s)) { junk("bad state"); continue; }
            got.state = s;
            have_state = true;
        } else {
            // Unknown keys are logged and otherwise ignored, so extra lines do not make a
            // description unusable.
            junk("unknown key");
        }
    }
    // The remaining keys are optional and keep the defaults of VnsdDescription.
    if (!have_nwid || !have_windows || !have_state) {
        msg = "The description of adapter ";
        msg += adapter;
        msg += " lacks network_id, windows or state.";
        return BAD;
    }
    d = got;
    return READ;
}

// The members are listed by hand. One that is added to the class but not here would be
// default-initialised in the copy instead of copied.
QvSwitchAdapter::QvSwitchAdapter(const QvSwitchAdapter& other)
    : QvAdapter(other),
      _network_id(other._network_id),
      _logical_id(other._logical_id),
      _ktb_type(other._ktb_type),
      _driver(other._driver),
      _saved_nwid(other._saved_nwid),
      _min_window_size(other._min_window_size),
      _max_window_size(other._max_window_size),
      _memory(other._memory),
      _windows(other._windows),
      _was_ready(other._was_ready),
      _seen(other._seen),
      _used_memory(other._used_memory) {}

// Built on the first call and shared from then on. The two window lists go through a pair of
// functions each because they live inside _windows and are not members of their own.
const AttributeTable& QvSwitchAdapter::table() {
    static const AttributeTable t = AttributeTable::of<QvSwitchAdapter, QvAdapter>(
        attr<&QvSwitchAdapter::_network_id>(QV_VarSwitchAdapterNetworkId, "network_id"),
        attr<&QvSwitchAdapter::_logical_id>(QV_VarSwitchAdapterLogicalId, "logical_id"),
        attr<&QvSwitchAdapter::_ktb_type>(QV_VarSwitchAdapterKtbType, "ktb_type"),
        attr<&QvSwitchAdapter::_driver>(QV_VarSwitchAdapterDriver, "driver"),
        attr<&QvSwitchAdapter::_saved_nwid>(QV_VarSwitchAdapterSavedNwid, "saved_nwid"),
        attr<&QvSwitchAdapter::_min_window_size>(QV_VarSwitchAdapterMinWindowSize, "min_window_size"),
        attr<&QvSwitchAdapter::_max_window_size>(QV_VarSwitchAdapterMaxWindowSize, "max_window_size"),
        attr<&QvSwitchAdapter::_memory>(QV_VarSwitchAdapterMemory, "memory"),
        attr<&QvSwitchAdapter::windowsElement, &QvSwitchAdapter::windowsFromPeer>(QV_VarSwitchAdapterWindows,
                                                                                  "windows"),
        attr<&QvSwitchAdapter::availableElement, &QvSwitchAdapter::availableFromPeer>(
            QV_VarSwitchAdapterAvailableWindows, "available_windows"));
    return t;
}

namespace {
// Refuses lists that are too long or contain a negative id. When it returns false, out may already
// hold part of the list, so callers use it only after true.
bool intsOf(Element* e, std::vector<int>& out) {
    if (e == nullptr) return false;
    Vector<int> got(0, 5);
    if (!e->to_vector(got)) return false;
    if (got.size() > VnsdDescription::MaxWindows) return false;
    out.clear();
    for (int i = 0; i < got.size(); ++i) {
        if (got[i] < 0) return false;
        out.push_back(got[i]);
    }
    return true;
}
}  // namespace

Element* QvSwitchAdapter::windowsElement() const {
    SimpleVector<int> v(0, 16);
    _windows.getWidList(v);
    return ArrayElement::from(v);
}

// A list that is refused returns 0 and leaves the pool as it was.
int QvSwitchAdapter::windowsFromPeer(Element* e) {
    std::vector<int> ids;
    if (!intsOf(e, ids)) return 0;
    _windows.setIds(ids);
    return 1;
}

Element* QvSwitchAdapter::availableElement() const {
    SimpleVector<int> v(0, 16);
    _windows.getAvailableWidList(v);
    return ArrayElement::from(v);
}

int QvSwitchAdapter::availableFromPeer(Element* e) {
    std::vector<int> ids;
    if (!intsOf(e, ids)) return 0;
    _windows.setAvailable(ids);
    return 1;
}

// read limits the sizes and the memory to INT64_MAX, so the casts to signed keep their values. The
// described state is not stored here, because record_status must first weigh it against the
// interface.
void QvSwitchAdapter::apply(const VnsdDescription& d) {
    _network_id = d.network_id;
    _logical_id = d.logical_id;
    _ktb_type = d.ktb_type;
    _driver = d.driver;
    _saved_nwid = d.saved_nwid;
    _min_window_size = static_cast<int64_t>(d.min_window_size);
    _max_window_size = static_cast<int64_t>(d.max_window_size);
    _memory = static_cast<int64_t>(d.memory);
    _windows.setIds(d.windows);
}

// Returns 0 when the description was read, even if the adapter turns out not to be ready; the
// readiness is in the connection state. When reading fails, the attributes and windows of the last
// good read stay.
int QvSwitchAdapter::record_status(string& msg) {
    VnsdDescription d;
    int r = VnsdDescription::read(adapterName(), d, msg);
    AdapterStatus_t now;
    if (r == VnsdDescription::READ) {
        apply(d);
        // An adapter without an interface name of its own is looked up under its adapter name.
        const string& ifname = interfaceName().empty() ? adapterName() : interfaceName();
        AdapterStatus_t os = interfaceOperState(ifname);
        // An interface that is not up overrides the description: described as GOOD but with the
        // interface down, the adapter is DOWN. With the interface up, the described state is used.
        now = os != ADAPTER_STATUS_GOOD ? os : d.state;
    } else {
        // Keeps an unreachable daemon (VNSDAPI) apart from a description that is missing or
        // malformed (UNKNOWN).
        now = r == VnsdDescription::NO_DAEMON ? ADAPTER_STATUS_VNSDAPI : ADAPTER_STATUS_UNKNOWN;
    }
    setAdapterConnectionStateValue(now);
    bool ready = now == ADAPTER_STATUS_GOOD;
    // The first refresh of a ready adapter is no recovery.
    if (!ready && (!_seen || _was_ready)) QvAdapterEvents::failure(this);
    else if (ready && _seen && !_was_ready) QvAdapterEvents::recovery(this);
    // Updated after the test above, which needs the previous value. An adapter seen as down, down,
    // up, up therefore gives one failure and one recovery.
    _was_ready = ready;
    _seen = true;
    return r == VnsdDescription::READ ? 0 : 1;
}

int QvSwitchAdapter::switchTableFailure(const std::vector<int>& window_ids, string&) {
    for (int id : window_ids) _windows.markBad(id);
    return 0;
}

// Reloads the window ids alone and leaves status and attributes untouched. If the description
// cannot be read, the pool stays as it is and the message is dropped.
void QvSwitchAdapter::restoreWindows() {
    VnsdDescription d;
    string msg;
    if (VnsdDescription::read(adapterName(), d, msg) == VnsdDescription::READ) _windows.setIds(d.windows);
}

namespace {
// The windows of the entries with the logical id, in entry order.
std::vector<int> windowsOf(const KtbTable& image, int logical_id) {
    // Task windows 5, 7, 5 and -1 under the logical id give 5 and 7, so the loader and the pool
    // see a window once even when several tasks share it.
    std::vector<int> out;
    for (const KtbTask& task : image.tasks) {
        if (task.logical_id != logical_id || task.window < 0) continue;
        bool seen = false;
        for (int w : out) seen = seen || w == task.window;
        if (!seen) out.push_back(task.window);
    }
    return out;
}
}  // namespace

std::vector<int> QvSwitchAdapter::tableWindows(QvSwitchTable& t) {
    KtbTable image;
    t.ktbTable(image);
    return windowsOf(image, _logical_id);
}

// Common path of the table calls. Returns 0 on success; on failure msg holds the reason and the
// pool is adjusted according to the kind of call.
int QvSwitchAdapter::toLoader(int call, QvSwitchTable* t, string& msg) {
    if (t == nullptr) {
        msg = "No network table was given.";
        return 1;
    }
    const auto c = static_cast<KTB::Call>(call);
    KtbTable image;
    t->ktbTable(image);
    // Has to be collected before the tasks are cleared below, since the window ids come from them.
    const std::vector<int> windows = windowsOf(image, _logical_id);
    // The task entries go to the loader for a LOAD alone. The other calls pass the window list and
    // the image without its tasks.
    if (c != KTB::LOAD) image.tasks.clear();
    std::unique_ptr<KTB> loader(KTB::create());
    int rc = 0;
    // Without a loader only LOAD fails. The other calls keep rc at 0 and still do their
    // bookkeeping below, so windows can be freed on such a node.
    if (loader != nullptr) {
        rc = loader->act(c, adapterName(), windows, image, msg);
    } else if (c == KTB::LOAD) {
        msg = "The network-table loader is not available on this node.";
        rc = 1;
    }
    // FREE gives the windows back whatever the loader returned, while CONSUME claims them only
    // after success. After a failed UNLOAD they are marked bad instead of being released.
    if (c == KTB::FREE) {
        for (int w : windows) _windows.release(w);
    } else if (c == KTB::CONSUME && rc == 0) {
        for (int w : windows) _windows.takeId(w);
    } else if (c == KTB::UNLOAD && rc != 0) {
        for (int w : windows) _windows.markBad(w);
        dprintfx(D_ALWAYS, "%s: unload of table (%d,%d) of step %s failed on adapter %s: %s\n", __PRETTY_FUNCTION__,
                 image.context_id, image.table_id, image.step_id.data(), adapterName().data(), msg.data());
        // Not ready until a refresh finds it ready again (a recovery).
        setAdapterConnectionStateValue(ADAPTER_STATUS_BAD_KTB);
        _was_ready = false;
        _seen = true;
        QvAdapterEvents::failure(this);
    }
    return rc;
}

// The step is not used here, as the table's image carries the step id itself.
int QvSwitchAdapter::loadSwitchTable(Step&, QvSwitchTable* t, string& msg) { return toLoader(KTB::LOAD, t, msg); }

int QvSwitchAdapter::unloadSwitchTable(Step&, QvSwitchTable* t, string& msg) {
    return toLoader(KTB::UNLOAD, t, msg);
}

// The preempted step's windows are offered to the step that preempts it.
int QvSwitchAdapter::preemptSwitchTable(QvSwitchTable* t, string& msg) {
    const int rc = toLoader(KTB::PREEMPT, t, msg);
    // toLoader keeps its window list to itself, so the windows are worked out again. Marking them
    // lets allocateResources hand them out through takePreempted.
    if (rc == 0 && t != nullptr)
        for (int w : tableWindows(*t)) _windows.markPreempted(w);
    return rc;
}

int QvSwitchAdapter::consumeSwitchTable(QvSwitchTable* t, string& msg) { return toLoader(KTB::CONSUME, t, msg); }

int QvSwitchAdapter::freeSwitchTable(QvSwitchTable* t, string& msg) { return toLoader(KTB::FREE, t, msg); }

// Actions without a case of their own are carried out as ENABLE.
int QvSwitchAdapter::actSwitchTable(QvSwitchTable& t, CSS_ACTION action) {
    KTB::Call c = KTB::ENABLE;
    switch (static_cast<int>(action)) {
    case CSS_LOAD: c = KTB::LOAD; break;
    case CSS_UNLOAD: c = KTB::UNLOAD; break;
    case CSS_CLEAN: c = KTB::CLEAN; break;
    case CSS_DISABLE: c = KTB::DISABLE; break;
    case CSS_CHECKFORDISABLE: c = KTB::CHECK_FOR_DISABLE; break;
    default: c = KTB::ENABLE; break;
    }
    string msg;
    const int rc = toLoader(c, &t, msg);
    // A non-zero result of CHECK_FOR_DISABLE goes to the caller without a log line. For the other
    // calls the log is the one place where msg appears, since this method does not return it.
    if (rc != 0 && c != KTB::CHECK_FOR_DISABLE)
        dprintfx(D_ALWAYS, "%s: %s on adapter %s: rc = %d, %s\n", __PRETTY_FUNCTION__, KTB::callName(c),
                 adapterName().data(), rc, msg.data());
    return rc;
}

// Takes one window and fills usage from it, or returns 0 with usage and the memory count unchanged
// when the pool gives none.
int QvSwitchAdapter::allocateWindow(const QvNetworkReq& req, QvAdapterUsage& usage, bool preempted) {
    const int id = preempted ? _windows.takePreempted() : _windows.take();
    if (id < 0) return 0;
    usage.clear();
    usage._window.id = id;
    usage._window.index = _windows.indexOf(id);
    usage._window.preempted = preempted;
    usage._used_memory = req._adapter_memory;
    usage._logical_id = _logical_id;
    usage._switch_node = nodeNumber();
    usage._driver = _driver;
    // The IPv4 address is preferred, and IPv6 is used when there is none.
    usage._interface_address = interfaceAddressIpv4().empty() ? interfaceAddressIpv6() : interfaceAddressIpv4();
    usage._adapter = this;
    // Counted here and taken off again by releaseWindow, which must be given the same amount for
    // the total to stay right.
    _used_memory += req._adapter_memory;
    dprintfx(D_FULLDEBUG, "%s: window %d (index %d%s) of %s for task %d, memory %llu.\n", __PRETTY_FUNCTION__, id,
             usage._window.index, preempted ? ", preempted" : "", name().data(), req._task_id,
             static_cast<unsigned long long>(req._adapter_memory));
    return 1;
}

int QvSwitchAdapter::allocateResources(const QvNetworkReq& req, QvAdapterUsage& usage) {
    // The || stops at the first success, so a preempted window is tried only when no ordinary one
    // could be taken, and one call takes at most one window.
    return allocateWindow(req, usage, false) || allocateWindow(req, usage, true) ? 1 : 0;
}

void QvSwitchAdapter::releaseWindow(int window_id, uint64_t memory) {
    _windows.release(window_id);
    // Stops at zero instead of going below it: with 100 in use, giving back 150 leaves 0.
    _used_memory = memory > _used_memory ? 0 : _used_memory - memory;
}

// Ends the offer made by preemptSwitchTable for windows that were marked but not taken.
int QvSwitchAdapter::clearPreemptedResources() {
    _windows.clearPreempted();
    return 0;
}
