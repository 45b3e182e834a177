/*
 * Carries out the exchanges with schedds and startds and feeds their results back into the table.
 * A start order sends a step copy and hands the answer to CmTable::orderAnswered; a full listing
 * is read into jobs_, replaces the schedd's jobs in the table and queues the enable-queue command
 * behind it. do_command picks the exchange by command number, and reInit tells whether a
 * transaction is tried again or dropped.
 */
#include "CmOutbound.h"

#include "CmJournal.h"
#include "Negotiator.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "job/Job.h"
#include "job/Step.h"
#include "sdo/IntegerElement.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"

namespace {

// The route word the schedd sends its jobs under in answer to 25.
constexpr RouteFlag_t AllJobsAnswerRoute = 0x23000019;

}  // namespace

CmOutbound::CmOutbound(int command, const std::string& peer) : OutboundTransAction(command, SockStream), peer_(peer) {
    origin(QV_XactCM);
    destination(QV_XactSchedd);
}

CmOutbound::~CmOutbound() {
    // The step reference came with the order copied in startOrder and is released here whatever
    // became of the order.
    if (order_.step) order_.step->rel_ref("CmTable copy");
    for (Job* j : jobs_) j->rel_ref("CmOutbound");
}

CmOutbound* CmOutbound::startOrder(const CmTable::Order& order) {
    auto* t = new CmOutbound(JobStartCmd, order.schedd);
    t->order_ = order;
    return t;
}

CmOutbound* CmOutbound::sendAllJobs(const std::string& schedd) { return new CmOutbound(SendAllJobsCmd, schedd); }

CmOutbound* CmOutbound::enableQueue(const std::string& schedd) {
    return new CmOutbound(EnableNegotiatorQueue, schedd);
}

CmOutbound* CmOutbound::stepLimit(const std::string& startd, const std::string& stepId, int limitType) {
    auto* t = new CmOutbound(StepLimitCmd, startd);
    // The constructor addresses a schedd, so this has to be overwritten for a startd.
    t->destination(QV_XactStartd);
    t->order_.stepId = stepId;
    t->limit_type_ = limitType;
    return t;
}

void CmOutbound::set_thread_control() { Thread::loseControl(); }

void CmOutbound::do_command() {
    switch (getCommand()) {
    case JobStartCmd: doStartOrder(); return;
    case SendAllJobsCmd: doSendAllJobs(); return;
    case StepLimitCmd: {
        std::string sid = order_.stepId;
        int type = limit_type_;
        int ack = -1;
        stream->encode();
        // The chain stops at the first failure, so ack is read only after the whole request went
        // out. On failure the journal gets NoAnswer, because the initial -1 could be taken for a
        // real answer.
        status_ = stream->route(sid) && stream->route(type) && stream->endofrecord(TRUE) && receive_ack(ack);
        CmJournal::the().write("out", StepLimitCmd, peer_, sid, {{"limit", std::to_string(type)}},
                               status_ ? ack : CmJournal::NoAnswer);
        return;
    }
    default: {
        // 118: an empty request answered with one int.
        int ack = -1;
        stream->encode();
        status_ = stream->endofrecord(TRUE) && receive_ack(ack);
        CmJournal::the().write("out", getCommand(), peer_, "", {}, status_ ? ack : CmJournal::NoAnswer);
        return;
    }
    }
}

void CmOutbound::doStartOrder() {
    std::string sid = order_.stepId;
    Element* step = order_.step;
    int ack = 0;
    stream->encode();
    // The step's dispatch data (its oldest version among them) travel under
    // the order's own route word, as the schedd reads it.
    const RouteFlag_t before = stream->routeFlag();
    stream->routeFlag(routeFlag());
    status_ = stream->route(sid) && stream->route(step) && stream->endofrecord(TRUE) && receive_ack(ack);
    // Put back before the failure return below, so the stream does not keep the order's route word
    // in either case.
    stream->routeFlag(before);
    if (!status_) return;  // reInit takes it back
    // Set before the table is told, so that a later reInit does not report the same order as
    // undelivered.
    answered_ = true;
    CmJournal::the().write("out", JobStartCmd, peer_, sid,
                           {{"machine", order_.machine}, {"dispatched", std::to_string(order_.dispatched)}}, ack);
    Negotiator* n = Negotiator::the();
    n->table().orderAnswered(sid, order_.dispatched, ack, n->backoff(), time(nullptr));
    // Any answer but 1 gives the step's machines back, so another pass may find something to
    // place.
    if (ack != 1) n->wake();
}

void CmOutbound::doSendAllJobs() {
    stream->encode();
    // Failing here leaves sent_ false and reInit asks for a retry. Once the request is out, a
    // broken answer is not asked for again.
    if (!stream->endofrecord(TRUE)) {
        status_ = 0;
        return;
    }
    sent_ = true;
    // The jobs, until the integer that ends the list and counts them.
    stream->decode();
    const RouteFlag_t mine = stream->routeFlag();
    stream->routeFlag(AllJobsAnswerRoute);
    int count = -1;
    std::string problem;
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(*stream, e)) {
            problem = "cut_short";
            break;
        }
        if (auto* i = dynamic_cast<IntegerElement*>(e)) {
            count = i->value;
            Element::discard(e);
            break;
        }
        Job* j = dynamic_cast<Job*>(e);
        if (j == nullptr) {
            Element::discard(e);
            problem = "not_a_job";
            break;
        }
        // Keeps the job alive until finishResync has let the table take its own reference.
        j->get_ref("CmOutbound");
        jobs_.push_back(j);
    }
    if (problem.empty()) stream->skiprecord();
    stream->routeFlag(mine);
    if (problem.empty() && count != static_cast<int>(jobs_.size())) problem = "count_differs";
    CmJournal::Fields f{{"jobs", std::to_string(jobs_.size())}, {"count", std::to_string(count)}};
    if (!problem.empty()) f.push_back({"problem", problem});
    CmJournal::the().write("out", SendAllJobsCmd, peer_, "", f);
    // With three jobs read and a closing integer of 4, the journal shows count_differs but status_
    // is 1. A list cut short leaves count at -1 and status_ at 0.
    status_ = problem.empty() || problem == "count_differs" ? 1 : 0;
    finishResync();
}

void CmOutbound::finishResync() {
    Negotiator* n = Negotiator::the();
    n->table().replaceJobs(peer_, jobs_);
    // addJob has taken the table's references by now. Clearing the list keeps the destructor from
    // releasing these a second time.
    for (Job* j : jobs_) j->rel_ref("CmOutbound");
    jobs_.clear();
    // The schedd's queues to us stay blocked until 118, whatever came back.
    n->send(peer_, n->scheddPort(), enableQueue(peer_));
    n->wake();
}

int CmOutbound::reInit(int) {
    if (getCommand() == JobStartCmd) {
        // An order without an answer is reported as 0, which makes the step idle again without a
        // backoff. The next pass then builds a new order, so this one is dropped.
        if (!answered_) {
            answered_ = true;
            CmJournal::the().write("out", JobStartCmd, peer_, order_.stepId,
                                   {{"machine", order_.machine},
                                    {"dispatched", std::to_string(order_.dispatched)},
                                    {"error", "not_delivered"}});
            Negotiator* n = Negotiator::the();
            n->table().orderAnswered(order_.stepId, order_.dispatched, 0, n->backoff(), time(nullptr));
            n->wake();
        }
        return DEQUEUE;
    }
    if (getCommand() == SendAllJobsCmd) return sent_ ? DEQUEUE : RETRY;
    if (getCommand() == EnableNegotiatorQueue) return RETRY;
    return DEQUEUE;
}
