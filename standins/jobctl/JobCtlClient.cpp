#include "standins/jobctl/JobCtlClient.h"

#include <poll.h>

#include "fwork/AllCommands.h"
#include "standins/peer/PeerConnection.h"

namespace {

std::unique_ptr<PeerConnection> connectTo(const std::string& where, int port, const std::string& from) {
    if (port >= 0) return PeerConnection::tcp(where.c_str(), port, from.empty() ? nullptr : from.c_str(), 30, 5000);
    return PeerConnection::unixPath(where, 30, 5000);
}

}  // namespace

// order: 0 takes the next string, 1 the next int.
std::vector<int> JobCtlClient::request(int command, const std::vector<std::string>& strings,
                                       const std::vector<int>& ints, const std::vector<int>& order, int expected) {
    std::vector<int> out;
    auto c = connectTo(where_, port_, from_);
    if (!c) return out;
    Outgoing t(command);
    size_t s = 0, i = 0;
    for (int kind : order) {
        if (kind == 0) t.putString(strings.at(s++));
        else t.putInt(ints.at(i++));
    }
    if (!c->send(t)) return out;
    // expected 0: until five quiet seconds after the first answer.
    while (auto a = c->readAck()) {
        out.push_back(*a);
        if (expected > 0 ? static_cast<int>(out.size()) >= expected || *a == -3 || *a == -1 : expected == 1) break;
        if (expected == 0) {
            pollfd p{c->fd(), POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) break;
        }
    }
    c->endOfTransmission();
    return out;
}

std::vector<int> JobCtlClient::completeJob(const std::string& jobId, int queued) {
    return request(CompleteJobCmd, {jobId}, {queued}, {0, 1}, 1);
}

std::vector<int> JobCtlClient::deleteJob(const std::string& jobId, const std::string& user) {
    return request(DeleteJobCmd, {jobId, user}, {}, {0, 0}, 1);
}

std::vector<int> JobCtlClient::idle(const std::string& id, const std::string& user) {
    return request(JobIdleCmd, {id, user}, {}, {0, 0}, 1);
}

std::vector<int> JobCtlClient::resume(const std::string& id, const std::string& user) {
    return request(JobControlResumeCmd, {id, user}, {}, {0, 0}, 1);
}

std::vector<int> JobCtlClient::preempt(const std::string& id, const std::string& preempting, int adapterPreemptable) {
    return request(JobControlPreemptCmd, {id, preempting}, {adapterPreemptable}, {0, 0, 1}, 1);
}

std::vector<int> JobCtlClient::signal(const std::string& id, const std::string& user, int kind,
                                      const std::string& verifyUser, int sig, int sigGiven, int expected) {
    return request(JobControlSigCmd, {id, user, verifyUser}, {kind, sig, sigGiven}, {0, 0, 1, 0, 1, 1}, expected);
}

bool JobCtlClient::mpichReady(const std::string& stepId, int port) {
    auto c = connectTo(where_, port_, from_);
    if (!c || !c->send(Outgoing(MpichReadyCmd).putString(stepId).putInt(port))) return false;
    c->endOfTransmission();
    return true;
}

bool JobCtlClient::mpichTerminate(const std::string& stepId, const std::string& message) {
    auto c = connectTo(where_, port_, from_);
    if (!c || !c->send(Outgoing(MpichTerminateStepCmd).putString(stepId).putString(message))) return false;
    c->endOfTransmission();
    return true;
}
