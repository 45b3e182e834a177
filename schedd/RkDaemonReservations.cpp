// The reservation set exchanged with the central manager.
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <algorithm>
#include <memory>
#include <unistd.h>

#include "fwork/StreamSecurity.h"
#include "job/Job.h"
#include "job/Reservation.h"
#include "job/ReservationId.h"
#include "queue/ReservationQueue.h"
#include "reservation/QvMakeReservationParms.h"
#include "reservation/ReservationRc.h"
#include "schedd/MakeReservationOutboundTransaction.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddSpool.h"
#include "schedd/ScheddStep.h"
#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "security/PeerIdentity.h"
#include "thread/Event.h"
#include "thread/Timer.h"
#include "util/Printer.h"
#include "util/dprintf.h"

namespace {

// N of "host.N.r" (or of an occurrence's id); -1 when there is none.
int reservationNumber(const string& id) {
    int k = -1;
    const std::string whole = cut_occurrence_id(id, k).c_str();
    if (whole.size() < 3 || whole.compare(whole.size() - 2, 2, ".r") != 0) return -1;
    // For "host.12.r" end is 7, the dot before the number is found at 4, and the two characters
    // from 5 on give 12. The search starts before end so that it does not find the dot of ".r"
    // itself.
    const size_t end = whole.size() - 2;
    const size_t dot = whole.rfind('.', end - 1);
    if (dot == std::string::npos) return -1;
    const std::string n = whole.substr(dot + 1, end - dot - 1);
    // At most nine digits are accepted, which keeps the value within an int for atoi.
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos || n.size() > 9) return -1;
    return std::atoi(n.c_str());
}

}  // namespace

// Sends the whole reservation tree, an integer as end marker and an end of record, then reads the
// central manager's set in the same form and merges it into the tree and the spool's queue. Both
// sides must keep this order. A failure while sending returns 0 before anything is received.
int RkDaemon::syncReservations(QvStream& s) {
    ScheddSpool& sp = spool();
    dprintfx(D_DAEMON | D_RESERVATION, "RES_SYNC: Sending all reservations to CM.\n");
    std::vector<Reservation*> out;
    {
        std::shared_lock<std::shared_mutex> g(sp.reservationTreeLock());
        for (auto& e : sp.reservationTree()) {
            // Each reservation is pinned under the shared lock, so the slow sending can run
            // without the lock even if an entry leaves the tree meanwhile.
            e.second->get_ref("RkDaemon::syncReservations");
            out.push_back(e.second);
        }
    }
    int rc = 1;
    for (Reservation* r : out) {
        // After a failed send the loop goes on only to release the remaining references.
        if (rc) {
            dprintfx(D_RESERVATION, "RES_SYNC: Sending reservation %s.\n", r->id().c_str());
            rc = s.route(static_cast<Element*>(r));
            if (!rc) dprintfx(D_ALWAYS, "RES_SYNC: Error sending reservations to CM.\n");
        }
        r->rel_ref("RkDaemon::syncReservations");
    }
    if (!rc) return 0;
    dprintfx(D_RESERVATION, "RES_SYNC: Sending end of reservations marker.\n");
    Element* marker = Element::allocate_int(-1);
    rc = s.route(marker);
    marker->deallocate();
    if (!rc) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending end of reservations marker to CM.\n");
        return 0;
    }
    dprintfx(D_RESERVATION, "RES_SYNC: Sending endofrecord.\n");
    if (!s.endofrecord(1)) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending endofrecord to CM.\n");
        return 0;
    }

    dprintfx(D_RESERVATION, "RES_SYNC: Receiving reservations from CM.\n");
    s.decode();
    std::vector<Reservation*> in;
    for (;;) {
        Element* e = nullptr;
        rc = Element::route_decode(s, e);
        if (!rc || e == nullptr) {
            dprintfx(D_ALWAYS, "RES_SYNC: Error receiving reservations from CM.\n");
            // A failed read ends the receiving, but the reservations already taken in are still
            // merged below.
            if (e != nullptr) Element::discard(e);
            break;
        }
        Reservation* r = e->sub_type() == QV_ReservationType ? dynamic_cast<Reservation*>(e) : nullptr;
        if (r == nullptr) {
            // The marker is recognized by its integer type; its value is not looked at.
            if (e->sub_type() == QV_IntegerType)
                dprintfx(D_RESERVATION, "RES_SYNC: End of reservations from CM.\n");
            else
                dprintfx(D_ALWAYS, "RES_SYNC: Received unexpected data type (%d:%s) from CM.\n", static_cast<int>(e->sub_type()),
                         e->type_name());
            Element::discard(e);
            break;
        }
        // This reference stays with the tree entry made below and is released when a later sync
        // replaces that entry.
        r->get_ref("RkDaemon::syncReservations");
        dprintfx(D_RESERVATION, "RES_SYNC: Receiving reservation %s, update_count %d, from CM.\n", r->id().c_str(),
                 static_cast<int>(in.size()));
        in.push_back(r);
    }
    ReservationQueue* queue = sp.reservationQueue();
    for (Reservation* r : in) {
        // The exclusive lock is taken anew for each reservation, so readers of the tree can get in
        // between two of them.
        std::unique_lock<std::shared_mutex> g(sp.reservationTreeLock());
        auto& tree = sp.reservationTree();
        // Only ids that the central manager sent are touched; other local reservations stay in the
        // tree.
        auto it = tree.find(r->id().c_str());
        if (it != tree.end()) {
            dprintfx(D_RESERVATION, "RES_SYNC: Replacing existing reservation with reservation from CM.\n");
            Reservation* old = it->second;
            tree.erase(it);
            const int src = queue != nullptr ? queue->store(*r) : -1;
            dprintfx(D_RESERVATION, "RES_SYNC: Update Reservation %s in ReservationQueue, rc=%d.\n", r->id().c_str(),
                     src);
            old->rel_ref("RkDaemon::syncReservations");
        } else {
            // Numbers the central manager already knows are not handed out again.
            const int n = reservationNumber(r->id());
            // If number 12 arrives while the next id is 10, the next id becomes 13; number 9 would
            // leave it at 10.
            if (queue != nullptr && n >= 0 && n + 1 > queue->peekNextID()) queue->setNextID(n + 1);
            const int src = queue != nullptr ? queue->store(*r) : -1;
            dprintfx(D_RESERVATION, "RES_SYNC: Store Reservation %s in ReservationQueue, rc=%d.\n", r->id().c_str(),
                     src);
        }
        // The old entry had to be erased first, since emplace does not overwrite an existing key.
        tree.emplace(r->id().c_str(), r);
    }
    dprintfx(D_DAEMON | D_RESERVATION, "RES_SYNC: Sent %d reservations to CM, received %d reservations from CM.\n",
             static_cast<int>(out.size()), static_cast<int>(in.size()));
    return 1;
}

void RkDaemon::reservationRetryDelay(int ms) { Timer::selectDelay(ms); }

// Blocks until the transaction posts its answer. The event lives on this stack and the transaction
// holds its address, so the function must not return before the wait ends.
int RkDaemon::askCMForReservation(QvMakeReservationParms* req) {
    Event answered;
    queueNegotiator(new MakeReservationOutboundTransaction(req, &answered));
    return answered.wait();
}

// Numbers a client's request, fills in who asks, has the central manager decide and sends back two
// records: the ack, then the reservation's number and host. The calling thread is blocked
// throughout, including the retries.
void RkDaemon::makeReservationCommand(QvStream& s) {
    static const char* const fn = "RkDaemon::makeReservationCommand";
    s.decode();
    Element* e = nullptr;
    QvMakeReservationParms* req = nullptr;
    if (Element::route_decode(s, e) && e != nullptr) req = dynamic_cast<QvMakeReservationParms*>(e);
    // Something other than a reservation request is dropped without any ack.
    if (req == nullptr) {
        if (e != nullptr) Element::discard(e);
        dprintfx(D_ALWAYS, "RES: RkDaemon::makeReservationCommand: Cannot receive reservation request.\n");
        return;
    }
    // Held until the reply is out, since each retry passes the same request to a new transaction.
    req->get_ref(fn);
    s.skiprecord();

    // The number is drawn before the central manager is asked because the request carries it. A
    // value below 1 means that none could be had, and the request is then refused without asking.
    const int number = createRid();
    req->reservationNumber = number;
    req->scheddHost = scheddHostName();
    // Who asks is what the connection established, never what the request says.
    const PeerIdentity* who = StreamSecurity::peerOf(s);
    // A connection without an identity gives an empty user name and no administrator rights. A
    // daemon counts as administrator; a user does only when listed in admins_.
    req->userName = who != nullptr ? string(who->userName.c_str()) : string();
    req->isAdministrator =
        who != nullptr && (who->isDaemon() || (who->isUser() && std::find(admins_.begin(), admins_.end(),
                                                                           who->userName) != admins_.end()))
            ? 1
            : 0;
    req->printData();

    const bool byStep = req->dataType == RESERVATION_BY_JOBSTEP;
    if (byStep) {
        // A step that is not found is no error here; the request goes on to the central manager
        // all the same.
        if (ScheddStep* ss = findStep(req->jobStep, fn)) {
            dprintfx(D_RESERVATION, "RES: %s: Wait for the jobstep %s to be queued to the CM.\n", fn,
                     req->jobStep.c_str());
            // Whoever is queuing the step to the central manager holds its lock.
            ss->Lock(fn);
            ss->UnLock(fn);
            ss->rel_stepRef(fn);
        }
    }

    int ack;
    if (number < 1) {
        ack = RESERVATION_NO_NUMBER;
        dprintfx(D_RESERVATION, "RES: RkDaemon::makeReservationCommand: ack = %d(%s), rid = %d\n", ack,
                 reservation_rc(ack), number);
    } else {
        ack = askCMForReservation(req);
        dprintfx(D_RESERVATION, "RES: RkDaemon::makeReservationCommand: ack = %d(%s)\n", ack, reservation_rc(ack));
        if (byStep && ack == RESERVATION_STEP_NOT_QUEUED) {
            // The central manager may not have the step yet: ask again after
            // pauses of 0.5 s more each time, giving up before 10 s.
            for (int pause = 500; pause < 10000; pause += 500) {
                dprintfx(D_RESERVATION,
                         "RES: %s: Retrying the MakeReservationCmd transaction to CM for step (%s) after %4.1f secs\n",
                         fn, req->jobStep.c_str(), pause / 1000.0);
                reservationRetryDelay(pause);
                ack = askCMForReservation(req);
                // Any other answer ends the retries, a refusal too; if none comes, the last ack
                // goes to the client.
                if (ack != RESERVATION_STEP_NOT_QUEUED) {
                    dprintfx(D_RESERVATION, "RES: %s: Retry succeeded for MakeReservationCmd; ack = %d(%s).\n", fn,
                             ack, reservation_rc(ack));
                    break;
                }
            }
        }
    }

    // The steps are bound only after the central manager has accepted, so a refused request leaves
    // them unchanged.
    if (ack == RESERVATION_OK && byStep && req->bind) bindJobSteps(req->jobStep, ReservationId::make(req->scheddHost, number));

    s.encode();
    if (!s.route(ack) || !s.endofrecord(1)) dprintfx(D_ALWAYS, "RES: RkDaemon::makeReservationCommand: Error sending ack\n");
    int n = number;
    string host = req->scheddHost;
    // The number and host are sent after a refusal too, so the client can always read both
    // records.
    if (!s.route(n) || !s.route(host) || !s.endofrecord(1))
        dprintfx(D_ALWAYS, "RES: RkDaemon::makeReservationCommand: Error sending ack\n");
    req->rel_ref(fn);
}

// Gives the reservation's id to every step of the job, not just the named one, provided the job's
// first step has its binding set to 1. The job's lock is taken first and each step's lock inside
// it.
void RkDaemon::bindJobSteps(const string& stepId, const string& reservation) {
    static const char* const fn = "RkDaemon::bindJobSteps";
    ScheddStep* ss = findStep(stepId, fn);
    if (ss == nullptr) return;
    Job* job = ss->step()->job();
    Step* bound = nullptr;
    if (job != nullptr) {
        job->lock();
        JobStep::cursor_t c = nullptr;
        Step* first = job->getFirstJobStep(c);
        if (first != nullptr && first->reservationBinding() == 1) {
            for (Step* st = first; st != nullptr; st = job->getNextJobStep(c)) {
                // A route of the step may be reading it at the same time.
                st->lock();
                st->reservationId(reservation);
                st->unlock();
            }
            // Stays null when no step was changed, and the spool write below is then skipped.
            bound = first;
        }
        job->unlock();
    }
    // A restarted schedd must find the steps still bound. The spool write
    // takes the steps' locks itself, so none is held here.
    if (bound != nullptr) updateJobQueue(bound);
    ss->rel_stepRef(fn);
}

void RkDaemon::print_Reservation(int fd) {
    Printer* pr = Printer::defPrinter();
    // Nothing is written unless this debug flag of the default printer is on.
    if (pr == nullptr || (pr->debugFlags() & 0x400000) == 0) return;
    ScheddSpool& sp = spool();
    // The shared lock is held through all the writes, so a slow descriptor delays any change to
    // the tree.
    std::shared_lock<std::shared_mutex> g(sp.reservationTreeLock());
    for (auto& e : sp.reservationTree()) {
        string text;
        e.second->to_string(text);
        text += "\n\n";
        // The first failing write ends the listing.
        if (::write(fd, text.c_str(), text.length()) < 0) break;
    }
}
