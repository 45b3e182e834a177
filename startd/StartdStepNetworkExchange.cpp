// The exchange of a parallel step's network tables between its startds:
// the neighbours and their sequence numbers, the alert to the children,
// the sends to a neighbour, the forwarding of what arrives, the tables kept
// for children not ready yet and the subtree's table sent to the parent.
#include <cstdlib>

#include "config/QvMachine.h"
#include "fwork/HostResolver.h"
#include "fwork/Machine.h"
#include "job/Job.h"
#include "job/QvSwitchTable.h"
#include "sdo/Context.h"
#include "startd/AlertNTBLSourcesOutboundTransaction.h"
#include "startd/NetworkTableOutboundTransaction.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {
// Moves a step's network tables along the tree of its startds until each node can complete its
// own. A table from a child or from this node is forwarded to the other children, or kept for
// those not ready, and merged into the subtree's table; once all expected nodes are in, that goes
// to the parent and into the final table. Tables from the parent go directly to the final merge.
// Sends carry a number per neighbour, and the marks let a receiver recognise repeats.
// initSequenceVectors must run before numbers are drawn or checked; sequence_lock guards the
// neighbour lists and a semaphore per neighbour guards its counter and marks.
const char* kSequenceLock = "sequence lock";
const char* kMachineLock = "machine sequence lock";

// The startd machine of a node name, made when the table has none; null
// when the record is of another kind.
StartdMachine* startdMachineOf(const string& name) {
    return dynamic_cast<StartdMachine*>(Machine::get_machine(name.data()));
}
}  // namespace

// Children carrying this name are skipped when tables are forwarded, so that the node does not
// send to itself.
string StartdStep::localNodeName() {
    StartdMachine* local = StartdMachine::local();
    return local != nullptr ? local->name() : HostResolver::localName();
}

void StartdStep::queueStartdTx(QvMachine* m, OutboundTransAction* t) {
    if (m != nullptr) m->queueStartd(t);
}

unsigned StartdStep::ntblEnvironment() {
    Startd* d = Startd::theStartd;
    return d != nullptr ? d->startd_environment_flags : 0;
}

int StartdStep::ntblScaleFactor() {
    Startd* d = Startd::theStartd;
    return d != nullptr ? d->ntbl_scale_factor : 1;
}

// Takes the same 1-based child number as all_children, whose entry 0 the loops here pass over,
// while the lists are stored from 0: child 1 uses list 0. A number out of range gives null, which
// callers must test for.
QvSwitchTableList* StartdStep::childSaveTables(int i) {
    if (i < 1 || i > static_cast<int>(_child_save_tables.size())) return nullptr;
    return _child_save_tables[static_cast<size_t>(i - 1)];
}

// Builds four lists that share one index: the neighbour's name, its next number to send, its
// received marks and its lock. They must be filled and cleared together, or a number would be
// counted against the wrong node.
void StartdStep::initSequenceVectors() {
    static const char* fn = "void StartdStep::initSequenceVectors()";
    // A node alone (no parent, no children) has no neighbour.
    if (_children < 1 && _level <= 0) return;
    const int ntbl_count = countNTBLs();
    dprintfx(D_TREES, "%s: level = %d, _children = %d, cnt = %d, ntbl_count = %d\n", fn, _level, _children,
             all_children.size(), ntbl_count);
    WRITE_LOCK(sequence_lock, kSequenceLock);
    // A second call (a migration) starts the bookkeeping afresh.
    for (int i = 0; i < neighbor_locks.size(); ++i) delete neighbor_locks[i];
    neighbor_locks.clear();
    hierarchy_neighbors.clear();
    received_packages.clear();
    send_sequences.clear();
    const int lvl = _level > 0 ? _level : 0;
    // A neighbour's numbers index the marks, so they are bounded. From the
    // parent come its own tables, its other children's and all it had from
    // above: at most level x fan-out tables of each kind (more than
    // (level + fan-out + 1) once a full tree is deeper than 3 at fan-out 2);
    // twice that leaves room for a migration's second exchange.
    const int fan = fanout() > 0 ? fanout() : 1;
    // For level 2, fan-out 2 and 3 tables this is 2 * ((2 + 1) * 2 + 1) * 3 + 1 = 43, so numbers 0
    // to 42 are accepted. A level below 0 counts as 0 and a fan-out below 1 as 1, which keeps the
    // factor in brackets positive.
    seq_marks_size_ = 2 * ((lvl + 1) * fan + 1) * ntbl_count + 1;
    auto add = [&](const string& name) {
        hierarchy_neighbors.insert(name);
        send_sequences.insert(0);
        received_packages.insert(BitArray(seq_marks_size_));
        neighbor_locks.insert(new Semaphore(1, 0));
    };
    // The parent, if there is one, takes index 0 and the children follow in order. The second
    // bound guards against a child count larger than the list of names.
    if (_level > 0) add(_parent_node);
    for (int i = 1; i <= _children && i < all_children.size(); ++i) add(all_children[i]);
    RELEASE_LOCK(sequence_lock, kSequenceLock);
    dprintfx(D_TREES, "%s: hierarchy_neighbors size = %d, fanout = %d, number_of_networks = %d, nsz = %d\n", fn,
             hierarchy_neighbors.size(), fanout(), numberOfNetworks(), static_cast<int>(networkUsages().size()));
}

// Looks names up with the machine name comparison rather than by plain text. The caller must hold
// sequence_lock, since the list can be rebuilt; the first match wins and -1 means not a neighbour.
int StartdStep::neighborIndex(const string& name) {
    for (int i = 0; i < hierarchy_neighbors.size(); ++i)
        if (Machine::nameCompare(hierarchy_neighbors[i].data(), name.data()) == 0) return i;
    return -1;
}

bool StartdStep::isNeighbor(const string& node_name) {
    READ_LOCK(sequence_lock, kSequenceLock);
    const bool found = neighborIndex(node_name) >= 0;
    RELEASE_LOCK(sequence_lock, kSequenceLock);
    return found;
}

// Hands out the next number for a neighbour, starting at 0 after each set-up of the lists. An
// unknown node gives -1, which cannot be mistaken for a number and which sendNetworkTable turns
// into a rejection of the step.
int StartdStep::getSequence(string node_name) {
    static const char* fn = "int StartdStep::getSequence(string)";
    dprintfx(D_TREES, "Enter %s: node name %s\n", fn, node_name.data());
    READ_LOCK(sequence_lock, kSequenceLock);
    const int i = neighborIndex(node_name);
    Semaphore* nl = i >= 0 ? neighbor_locks[i] : nullptr;
    RELEASE_LOCK(sequence_lock, kSequenceLock);
    if (i < 0 || nl == nullptr) {
        dprintfx(D_ALWAYS, "%s: Error: Can't find machine %s\n", fn, node_name.data());
        return -1;
    }
    // Reading and advancing the counter under the neighbour's own lock keeps two threads sending
    // to the same node from drawing the same number.
    WRITE_LOCK(*nl, kMachineLock);
    const int seq = send_sequences[i];
    send_sequences[i] = seq + 1;
    RELEASE_LOCK(*nl, kMachineLock);
    dprintfx(D_TREES, "Leave %s: return seqno %d for machine %s\n", fn, seq, node_name.data());
    return seq;
}

// Tells a first arrival from a repeat: 0 when the number is new and now marked, 1 when it was
// marked before. Negative results mark nothing: -1 when no neighbours are set up, -2 for a node
// that is not a neighbour, -3 for a number out of range.
int StartdStep::checkAndMarkSequence(string node_name, int val) {
    static const char* fn = "int StartdStep::checkAndMarkSequence(string, int)";
    READ_LOCK(sequence_lock, kSequenceLock);
    if (hierarchy_neighbors.size() == 0) {
        RELEASE_LOCK(sequence_lock, kSequenceLock);
        return -1;
    }
    const int i = neighborIndex(node_name);
    Semaphore* nl = i >= 0 ? neighbor_locks[i] : nullptr;
    RELEASE_LOCK(sequence_lock, kSequenceLock);
    if (i < 0 || nl == nullptr) return -2;
    // A peer's number indexes the marks: one outside them writes nothing.
    if (val < 0 || val >= seq_marks_size_) {
        dprintfx(D_ALWAYS, "%s: Error: sequence number %d from %s is outside 0 to %d.\n", fn, val, node_name.data(),
                 seq_marks_size_ - 1);
        return -3;
    }
    // The test and the mark stay under one lock, so of two threads bringing the same number only
    // one gets 0.
    WRITE_LOCK(*nl, kMachineLock);
    BitArray& marks = received_packages[i];
    if (dprintf_flag_is_set(D_DAEMON | D_HIERARCHY))
        dprintfx(D_DAEMON | D_HIERARCHY, "%s: the checked string is %s\n", fn, static_cast<string>(marks).data());
    int rc = 1;
    if (!marks.test(val)) {
        marks.set(val);
        rc = 0;
    }
    if (dprintf_flag_is_set(D_DAEMON | D_HIERARCHY))
        dprintfx(D_DAEMON | D_HIERARCHY, "%s: the marked string is %s\n", fn, static_cast<string>(marks).data());
    RELEASE_LOCK(*nl, kMachineLock);
    return rc;
}

// Sets or clears a mark without looking at its former state. Success is 1 here, whereas
// checkAndMarkSequence uses 1 for a repeat; the negative codes mean the same in both.
int StartdStep::markSequence(string node_name, int val, bool flag) {
    static const char* fn = "int StartdStep::markSequence(string, Boolean)";
    READ_LOCK(sequence_lock, kSequenceLock);
    if (hierarchy_neighbors.size() == 0) {
        RELEASE_LOCK(sequence_lock, kSequenceLock);
        dprintfx(D_TREES, "%s: WARN: The neighbor list is not ready!\n", fn);
        return -1;
    }
    const int i = neighborIndex(node_name);
    Semaphore* nl = i >= 0 ? neighbor_locks[i] : nullptr;
    RELEASE_LOCK(sequence_lock, kSequenceLock);
    if (i < 0 || nl == nullptr) {
        dprintfx(D_ALWAYS, "%s: Error: Can't find machine %s\n", fn, node_name.data());
        return -2;
    }
    if (val < 0 || val >= seq_marks_size_) {
        dprintfx(D_ALWAYS, "%s: Error: sequence number %d from %s is outside 0 to %d.\n", fn, val, node_name.data(),
                 seq_marks_size_ - 1);
        return -3;
    }
    WRITE_LOCK(*nl, kMachineLock);
    // Clearing a mark makes checkAndMarkSequence treat that number as new when it comes again.
    if (flag) received_packages[i].set(val);
    else received_packages[i].clear(val);
    RELEASE_LOCK(*nl, kMachineLock);
    return 1;
}

// Queues an alert to each child that is known and recent enough. Children without a machine record
// are passed over, and no table is sent from here.
void StartdStep::alertNTBLsources() {
    for (int i = 1; i <= _children && i < all_children.size(); ++i) {
        Machine* m = Machine::find_machine(all_children[i].data());
        if (m == nullptr) continue;
        // A child whose version is not known yet is taken to be of this one's.
        int version = m->getLastKnownVersion();
        if (version < 0) version = Context::CurrentVersion;
        auto* qm = dynamic_cast<QvMachine*>(m);
        // The alert goes from version 220 on; a child at 219 gets none. The record must also be a
        // QvMachine, as only that kind has the startd queue used here.
        if (version > 219 && qm != nullptr) {
            queueStartdTx(qm, new AlertNTBLSourcesOutboundTransaction(id()));
        }
        // Gives back the reference that came with the lookup, whether or not an alert was queued.
        m->rel_ref(__PRETTY_FUNCTION__);
    }
}

// Common end of the sending paths: finds the machine, draws a sequence number and queues the
// transaction. A missing table or machine is only logged, while a missing number rejects the step.
// The last argument is not used.
void StartdStep::sendNetworkTable(string& node_name, QvSwitchTable* stable, int) {
    static const char* fn = "void StartdStep::sendNetworkTable(string&, QvSwitchTable*, int)";
    dprintfx(D_COMMAND, "%s: Entered to send to %s\n", fn, node_name.data());
    string tid;
    if (stable != nullptr) stable->id(tid);
    StartdMachine* m = startdMachineOf(node_name);
    if (m == nullptr || stable == nullptr) {
        dprintfx(D_ALWAYS, "%s :%s : The Network Table  %s can not be sent to host (%s).\n", fn, id().data(),
                 tid.data(), node_name.data());
        return;
    }
    int seq = 0;
    // Numbers are drawn only when even the oldest version is above 219; otherwise each table goes
    // out with 0. The machine and table are checked first, so a send that cannot happen uses up no
    // number.
    if (getOldestQVVersion() > 219) seq = getSequence(node_name);
    // Happens when the target is not among the neighbours, for example when the lists have not
    // been set up.
    if (seq == -1) {
        dprintfx(D_ALWAYS, "Can not send network table to %s for step %s, reason %s.\n", node_name.data(),
                 id().data(), "Can not get sequence for the node");
        rejectJob(31, string("Can not get sequence for the node"));
        return;
    }
    auto* tx = new NetworkTableOutboundTransaction(stable, this, seq);
    dprintfx(D_DAEMON, "%s : %s : The Network Table %s  is sent to host (%s)(%d).\n", fn, id().data(), tid.data(),
             node_name.data(), seq);
    queueNTBLTx(tx, m);
    dprintfx(D_COMMAND, "%s: Exiting after send to %s\n", fn, node_name.data());
}

// Sends to all children at once, without asking whether they are ready and without keeping a copy;
// sendNetworkTableToChildren is the variant that does both.
void StartdStep::fanoutNetworkTableToChildren(QvSwitchTable* stable) {
    for (int i = 1; i <= _children && i < all_children.size(); ++i) {
        string child = all_children[i];
        dprintfx(D_DAEMON, "NTBL:%s: Network Table would be sent to child %s.\n", id().data(), child.data());
        sendNetworkTable(child, stable);
    }
}

// For each child other than this node, either sends the table now or keeps it in that child's list
// until the child is ready.
void StartdStep::sendNetworkTableToChildren(QvSwitchTable* stable) {
    const string me = localNodeName();
    for (int i = 1; i <= _children && i < all_children.size(); ++i) {
        string child = all_children[i];
        if (Machine::nameCompare(child.data(), me.data()) == 0) continue;
        QvSwitchTableList* kept = childSaveTables(i);
        if (kept == nullptr) {
            dprintfx(D_ALWAYS, "NTBL:%s: Partial Network table can not be sent to %s.\n", id().data(), child.data());
            continue;
        }
        // The ready test and the save must be one step under the list's lock. Otherwise the kept
        // tables could be sent out between the two, and a table saved just afterwards would stay
        // behind.
        kept->writeLock();
        const bool ready = kept->isChildReady();
        if (!ready) {
            kept->saveNetworkTable(stable);
            dprintfx(D_DAEMON, "NTBL:%s: Partial Network table is saved for %s .\n", id().data(), child.data());
        }
        kept->unlock();
        // The answer taken under the lock is used after it is released, so the lock is not held
        // while the send draws its number and queues.
        if (ready) {
            dprintfx(D_DAEMON, "NTBL:%s: Network Table would be sent to child %s.\n", id().data(), child.data());
            sendNetworkTable(child, stable);
        }
    }
}

// Chooses the path by sender: the parent's tables are merged into the final table, and those of
// other senders are treated as a child's. It does nothing when the machine or the table is null.
void StartdStep::receiveHierarchicalNTBL(QvMachine* qvmachine, QvSwitchTable* network_table) {
    static const char* fn = "void StartdStep::receiveHierarchicalNTBL(QvMachine*, QvSwitchTable*)";
    if (qvmachine == nullptr || network_table == nullptr) return;
    string sender = qvmachine->name();
    dprintfx(D_COMMAND,
             "%s: Enter - Network Table for Step %s received from  %s in hierarchy. Network id = %llu, (%d, %d).\n",
             fn, id().data(), sender.data(), static_cast<unsigned long long>(network_table->networkId),
             network_table->totalTasks(), network_table->tasksUpdated());
    // The level test comes first because only a node below the root has a parent to compare with.
    if (_level > 0 && Machine::nameCompare(sender.data(), _parent_node.data()) == 0)
        buildNetworkTables(network_table);
    else
        receivedNetworkTableFromChild(sender, network_table);
    dprintfx(D_COMMAND,
             "%s: Exit - Network Table for Step %s received from  %s in hierarchy. Network id = %llu, (%d, %d).\n",
             fn, id().data(), sender.data(), static_cast<unsigned long long>(network_table->networkId),
             network_table->totalTasks(), network_table->tasksUpdated());
}

// Entry point whose arguments are packed as step, machine and table, in that order. It takes over
// the array, which must come from new[], and one reference on each of the three objects.
void StartdStep::startReceiveHierarchicalNTBL(int, char** argv) {
    static const char* fn = "static void StartdStep::startReceiveHierarchicalNTBL(int, char**)";
    if (argv == nullptr) return;
    auto* s = reinterpret_cast<StartdStep*>(argv[0]);
    auto* m = reinterpret_cast<QvMachine*>(argv[1]);
    auto* t = reinterpret_cast<QvSwitchTable*>(argv[2]);
    delete[] argv;
    if (s != nullptr) s->receiveHierarchicalNTBL(m, t);
    // The references are given back only after the table is processed, the step's last.
    if (t != nullptr) t->rel_ref(fn);
    if (m != nullptr) m->rel_ref(fn);
    StartdStep::relRef(s, fn, __LINE__);
}

// Handles a contribution from a child or from this node itself: first passes it on to the other
// children, then merges it into the subtree's table, and sends that up and into the final table
// when all have contributed.
void StartdStep::receivedNetworkTableFromChild(string& child_name, QvSwitchTable* stable) {
    static const char* fn = "void StartdStep::receivedNetworkTableFromChild(string&, QvSwitchTable*)";
    dprintfx(D_COMMAND, "%s: Entered for child %s.\n", fn, child_name.data());
    if (stable == nullptr) return;
    const string me = localNodeName();
    for (int i = 1; i <= _children && i < all_children.size(); ++i) {
        string c = all_children[i];
        if (Machine::nameCompare(c.data(), me.data()) == 0) continue;
        QvSwitchTableList* kept = childSaveTables(i);
        if (kept == nullptr) {
            dprintfx(D_ALWAYS, "NTBL:%s: Partial Network table received from %s can not processed.\n", id().data(),
                     child_name.data());
            continue;
        }
        // A table is not echoed to the child it came from. With children A and B, a table from A
        // is sent to B or kept for it, and one from this node goes to both in the same way.
        if (Machine::nameCompare(c.data(), child_name.data()) != 0) {
            kept->writeLock();
            const bool ready = kept->isChildReady();
            if (!ready) {
                kept->saveNetworkTable(stable);
                dprintfx(D_DAEMON, "NTBL:%s: Partial Network table is saved for %s .\n", id().data(), c.data());
            }
            kept->unlock();
            if (ready) {
                dprintfx(D_DAEMON, "NTBL:%s: Partial Network table is sent from %s to %s.\n", id().data(),
                         child_name.data(), c.data());
                sendNetworkTable(c, stable);
            }
        } else {
            // A table from this child shows that it is up, so what was kept for it is sent now.
            // The list stays locked meanwhile, so another thread cannot add a table between the
            // test and the send.
            kept->writeLock();
            if (!kept->isChildReady()) kept->sendAllTables(c, this);
            kept->unlock();
        }
    }
    int count = 0;
    // Merging is by sender name, which lets the table tell its contributors apart. A table
    // returned here carries a reference that is released at the end.
    QvSwitchTable* sub = _children_partial_network_tables.addNetworkTable(stable, child_name, &count);
    if (sub == nullptr) return;
    // The nodes merged into the subtree's table: its distinct contributors.
    count = sub->contributors();
    string sid;
    sub->id(sid);
    dprintfx(D_DAEMON, "%s : %s : Partial Network table %s is built by %d children and Total Children are  %d.\n", fn,
             id().data(), sid.data(), count, _children + 1);
    // The children plus this node: with 2 children the subtree is complete at 3 contributors. A
    // leaf needs only its own table, so its subtree is complete at 1.
    if (count == _children + 1) {
        // The root has no parent and goes directly to the final merge.
        if (_level > 0) {
            // For a subtree's table the loaded flag means sent to the parent;
            // the test and the mark are one step, so it goes once.
            const bool sent = sub->testAndSetLoaded();
            if (sent) {
                dprintfx(D_DAEMON, "NTBL:%s: The complete Partial Network table is ALREADY sent to parent (%s).\n",
                         id().data(), _parent_node.data());
            } else {
                dprintfx(D_DAEMON, "NTBL:%s: The complete Partial Network table is being sent to parent (%s).\n",
                         id().data(), _parent_node.data());
                string parent = _parent_node;
                sendNetworkTable(parent, sub);
            }
        }
        dprintfx(D_DAEMON, "NTBL:%s:The complete Partial Network table is added to final Network Table.\n",
                 id().data());
        // Also reached when the table had already gone to the parent; a final table that is loaded
        // by then is left alone by buildNetworkTables.
        buildNetworkTables(sub);
    }
    sub->rel_ref(fn);
    dprintfx(D_COMMAND, "%s: Exiting for child %s.\n", fn, child_name.data());
}
