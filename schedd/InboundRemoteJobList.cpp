#include "schedd/InboundRemoteJobList.h"

#include <algorithm>
#include <chrono>
#include <thread>

std::mutex InboundRemoteJobList::lock;
std::list<string> InboundRemoteJobList::list;

InboundRemoteJobList::InboundRemoteJobList(const string& id) : jid(id) { addJob(jid); }

InboundRemoteJobList::~InboundRemoteJobList() { removeJob(jid); }

void InboundRemoteJobList::init() {
    // The members are static and ready before main; nothing is left over
    // from an earlier daemon object in the same process.
    std::lock_guard<std::mutex> g(lock);
    list.clear();
}

bool InboundRemoteJobList::tryAddJob(const string& id) {
    std::lock_guard<std::mutex> g(lock);
    if (std::find(list.begin(), list.end(), id) != list.end()) return false;
    list.push_back(id);
    return true;
}

int InboundRemoteJobList::addJob(const string& id) {
    while (!tryAddJob(id)) std::this_thread::sleep_for(std::chrono::seconds(1));
    return 1;
}

int InboundRemoteJobList::removeJob(const string& id) {
    std::lock_guard<std::mutex> g(lock);
    auto it = std::find(list.begin(), list.end(), id);
    if (it != list.end()) list.erase(it);
    return 1;
}

bool InboundRemoteJobList::holds(const string& id) {
    std::lock_guard<std::mutex> g(lock);
    return std::find(list.begin(), list.end(), id) != list.end();
}
