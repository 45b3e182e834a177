/*
 * Takes in requests and orders about startds that need verification, and queues the matching
 * commands to startds. An inbound request is decoded, its sender is checked against the region
 * manager lists when it carries names, and the result is recorded in the QvNetProcess before the
 * acknowledgment goes out. An order is read by receiveStartdOrder and handed to a new thread
 * instead, with no answer. Host lists are reference counted tables, so each holder takes a
 * reference and releases its own.
 */
#include "config/StartdVerifyCommands.h"

#include "config/QvCluster.h"
#include "config/QvMachine.h"
#include "config/QvRegion.h"
#include "fwork/Machine.h"
#include "fwork/QvNetProcess.h"
#include "fwork/StartdVerifyTransactions.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/RefcountedHashtable.h"
#include "util/dprintf.h"

namespace {

const char* nameOf(Machine* m) { return m != nullptr ? m->name().data() : "an unknown peer"; }

// Takes a factory and not a transaction, because each startd's queue needs a transaction object of
// its own. make runs only after the machine record is found, so unknown names allocate nothing; a
// refused queueStartd is left out of the count.
template <class Make>
int queueToStartds(const RefcountedHashtable* hosts, Make make) {
    if (hosts == nullptr) return 0;
    int queued = 0;
    for (const RefcountedHashtable::Node& n : *hosts) {
        QvMachine* m = QvMachine::get_machine(n._key.data());
        if (m != nullptr && m->queueStartd(make())) ++queued;
    }
    return queued;
}

}  // namespace

string regionManagedBy(const string& host) {
    QvCluster* cluster = QvConfig::this_cluster;
    if (cluster == nullptr || host.length() == 0) return string("");
    Vector<QvRegion*> regions(0, 5);
    cluster->getRegions(regions, __PRETTY_FUNCTION__);
    string found;
    // The loop visits every region even after a match, because each one must be released at the
    // bottom. Once found is set, the remaining regions are released without reading their manager
    // lists.
    for (int i = 0; i < regions.size(); ++i) {
        if (found.length() == 0) {
            Vector<string> managers(0, 5);
            regions[i]->get_region_mgr_list(managers);
            for (int j = 0; j < managers.size() && found.length() == 0; ++j)
                if (Machine::nameCompare(managers[j].data(), host.data()) == 0) regions[i]->get_name(found);
        }
        regions[i]->rel_ref(__PRETTY_FUNCTION__);
    }
    return found;
}

void StartdVerifyNeededInboundTransaction::set_thread_control() { Thread::loseControl(); }

bool StartdVerifyNeededInboundTransaction::readNames(int count, RefcountedHashtable& hosts) {
    // One name at a time: a count beyond what the record holds ends at the
    // record's end.
    for (int i = 0; i < count; ++i) {
        string name;
        // The result goes into status_ as well, so the caller can return at once on false with the
        // failure already recorded.
        if (!(status_ = stream->route(name) ? 1 : 0)) {
            dprintfx(D_ALWAYS, "%s: Cannot receive startd host name.\n", __PRETTY_FUNCTION__);
            return false;
        }
        hosts.add(name);
    }
    return true;
}

void StartdVerifyNeededInboundTransaction::do_command() {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_COMMAND, "@@@ StartdVerifyNeeded from %s\n", nameOf(machine));
    stream->decode();
    int count = -1;
    if (!(status_ = stream->route(count) ? 1 : 0)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive host list count from %s.\n", fn, nameOf(machine));
        return;
    }
    QvNetProcess* p = QvNetProcess::theQvNetProcess();
    // These checks come after the count is read and before anything is recorded. The initial -1
    // and negative counts from the sender both end here, and no acknowledgment is sent.
    if (machine == nullptr || p == nullptr || count < 0) {
        dprintfx(D_ALWAYS, "%s: Request with host list count %d from %s refused.\n", fn, count, nameOf(machine));
        status_ = 0;
        return;
    }
    if (count == 0) {
        string host = machine->name();
        p->addStartdToVerify(host);
    } else {
        // The region comes from the sender's authenticated machine name, not from the message, so
        // a manager can only report for the region that lists it.
        string region = regionManagedBy(machine->name());
        if (region.length() == 0) {
            dprintfx(D_ALWAYS, "StartdVerifyNeeded list from %s refused: the machine is in no region's region manager list.\n",
                     nameOf(machine));
            status_ = 0;
            return;
        }
        auto* hosts = new RefcountedHashtable(19, 0.75f);
        // This reference keeps the table alive through the read and the hand-over. It is released
        // on both paths, before the early return for an incomplete list.
        hosts->get_ref(fn);
        const bool read = readNames(count, *hosts);
        if (read) p->addStartdListToVerify(hosts, region);
        hosts->rel_ref(fn);
        if (!read) return;
    }
    if (!(status_ = send_ack(1) ? 1 : 0)) dprintfx(D_ALWAYS, "%s: Cannot send acknowledgment to %s.\n", fn, nameOf(machine));
}

int queueVerifyCommandsToStartds(const RefcountedHashtable* hosts) {
    return queueToStartds(hosts, [] { return new VerifyJobsOutboundTransaction(nullptr, QV_XactStartd); });
}

int queueConfirmDrainCommandsToStartds(const RefcountedHashtable* hosts) {
    return queueToStartds(hosts, [] { return new ConfirmDrainOutboundTransaction(nullptr, QV_XactStartd); });
}

int receiveStartdOrder(QvStream& s, Machine* peer, const StartdOrder& order, const char* sender, const char* fn) {
    s.decode();
    int count = -1;
    if (!s.route(count)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive host list count from %s.\n", fn,
                 peer != nullptr ? peer->name().data() : "an unknown peer");
        return 0;
    }
    // An order with no names is a successful read that starts nothing, so the status is 1.
    if (count < 1) return 1;
    auto* hosts = new RefcountedHashtable(19, 0.75f);
    hosts->get_ref(fn);
    dprintfx(D_FULLDEBUG, "%s: Receiving %d startd names from %s.\n", fn, count, sender);
    // The flag is looked up once before the loop, so the joined text is built only when it will be
    // traced. Names a and b give "a, b".
    const bool listing = dprintf_flag_is_set(D_FULLDEBUG) != 0;
    string text;
    int status = 1;
    // One name at a time: a count beyond the record ends at its end.
    for (int i = 0; i < count; ++i) {
        string name;
        if (!s.route(name)) {
            dprintfx(D_ALWAYS, "%s: Cannot receive startd host name.\n", fn);
            status = 0;
            break;
        }
        hosts->add(name);
        if (listing) {
            if (i > 0) text += ", ";
            text += name;
        }
    }
    if (status) {
        dprintfx(D_FULLDEBUG, "%s: Received list of startd names from %s: %s\n", fn, sender, text.data());
        // The second reference is for the thread and is taken before the start, since the new
        // thread may run to its end before start returns. When the start fails no body will
        // release it, so it is released here.
        hosts->get_ref(fn);
        if (Thread::start(Thread::default_attrs, order.body, hosts, Thread::NO_CONFIG_LOCK_AT_STARTUP,
                          order.thread_name) < 0) {
            dprintfx(D_ALWAYS, "%s", order.start_failed);
            hosts->rel_ref(fn);
        }
    }
    hosts->rel_ref(fn);
    // The result covers the stream only: a thread that could not start is logged, and the status
    // stays 1.
    return status;
}
