/*
 * Keeps the number of steps in each slot, overall and per user, class and group name, up to date
 * as steps come, go and change state. add links a new Entry to the names it counts under, restate
 * moves it between slots, and erase undoes both. Entries point into the names_ maps and each Name
 * points back at its entries, so the two sides must change together under m_. Whatever needs a
 * step's own lock is read before m_ is taken.
 */
#include "resmgr/JobSummaryIndex.h"

#include <algorithm>

#include "job/Credential.h"
#include "job/Job.h"
#include "job/Step.h"
#include "resmgr/ResMgrStep.h"

namespace {
std::string text(const string& s) { return std::string(s.data(), static_cast<size_t>(s.length())); }
}  // namespace

// State and flags are read together here without locking: add wraps the call in the step's read
// lock, and restate relies on its caller's lock.
int JobSummaryIndex::slotOf(const Step* step) {
    const unsigned flags = static_cast<unsigned>(step->flags());
    constexpr unsigned holds =
        Step::FLAG_USER_HOLD | Step::FLAG_MOVE_JOB_HOLD | Step::FLAG_SYSTEM_HOLD | Step::FLAG_MODIFY_HOLD;
    switch (step->state()) {
    case Step::STATE_IDLE:
    case Step::STATE_UNEXPANDED:
        // An idle step is Held only when FLAG_JOB_USER_EXITS_OK is set along with at least one
        // hold flag. A hold flag alone still gives Waiting.
        return (flags & Step::FLAG_JOB_USER_EXITS_OK) && (flags & holds) ? Held : Waiting;
    case Step::STATE_PENDING:
    case Step::STATE_STARTING:
    case Step::STATE_PREEMPT_PENDING:
    case Step::STATE_RESUME_PENDING:
        return Pending;
    case Step::STATE_RUNNING:
        return Running;
    case Step::STATE_HOLD:
    case Step::STATE_DEFERRED:
    case Step::STATE_NOTQUEUED:
        return Held;
    case Step::STATE_PREEMPTED:
        return Preempted;
    default:
        return -1;
    }
}

bool JobSummaryIndex::ById::operator()(const Entry* a, const Entry* b) const {
    // Ids that compare equal would collapse into one set element. The steps_ map keeps one Entry
    // per id, which rules out exact duplicates.
    return strcmpx(a->id.c_str(), b->id.c_str()) < 0;
}

void JobSummaryIndex::count(Entry& e, int delta) {
    // An entry in slot -1 stays in the index and in its names' sets, uncounted, so that a later
    // restate can count it. A name can therefore have a row of zeros.
    if (e.slot < 0) return;
    const auto slot = static_cast<size_t>(e.slot);
    totals_[slot] += delta;
    for (Names::value_type* n : e.names)
        if (n != nullptr) n->second.counts[slot] += delta;
}

void JobSummaryIndex::erase(Entries::iterator at) {
    Entry& e = at->second;
    // The counts come off first, because count reaches the names through e.names.
    count(e, -1);
    for (size_t b = 0; b < Bys; ++b) {
        Names::value_type* n = e.names[b];
        if (n == nullptr) continue;
        // The set finds the entry by its id, so e.id must still be intact here.
        n->second.steps.erase(&e);
        // A name goes with its last step.
        if (n->second.steps.empty()) names_[b].erase(names_[b].find(n->first));
    }
    // This destroys the Entry that e refers to, so it has to come last.
    steps_.erase(at);
}

void JobSummaryIndex::add(Step* s) {
    // The names are read under the step tree's lock, which every change of
    // a step's job link takes.
    const Job* job = nullptr;
    // Without a linked job the keys stay null and the step counts in the totals only.
    if (const auto* r = dynamic_cast<const ResMgrStep*>(s)) job = r->linkedJob();
    const string* keys[Bys] = {};
    if (job != nullptr) {
        if (job->credential() != nullptr) keys[ByUser] = &job->credential()->userName();
        keys[ByClass] = &s->getStepVars().jobClass;
        keys[ByGroup] = &s->getStepVars().group;
    }
    std::string id = text(s->id());
    // A state change of a step that was found before it left the tree and
    // came back may be under way.
    s->lockRead(__PRETTY_FUNCTION__, __LINE__);
    const int slot = slotOf(s);
    s->unlock(__PRETTY_FUNCTION__, __LINE__);

    std::lock_guard<std::mutex> lk(m_);
    // The tree holds one step per id: one left behind gives way.
    if (auto at = steps_.find(id); at != steps_.end()) erase(at);
    Entry& e = steps_[id];
    e.step = s;
    e.id = std::move(id);
    e.slot = slot;
    for (size_t b = 0; b < Bys; ++b) {
        if (keys[b] == nullptr) continue;
        auto n = names_[b].try_emplace(text(*keys[b])).first;
        n->second.steps.insert(&e);
        // Rehashing an unordered_map does not move its elements, so this pointer and the &e stored
        // in the set stay valid until the element is erased.
        e.names[b] = &*n;
    }
    // The names must be linked by now. A running step with all three names adds 1 to totals_[0]
    // and to slot 0 of each name.
    count(e, 1);
}

void JobSummaryIndex::remove(const string& step_id) {
    const std::string id = text(step_id);
    std::lock_guard<std::mutex> lk(m_);
    if (auto at = steps_.find(id); at != steps_.end()) erase(at);
}

void JobSummaryIndex::restate(Step* s) {
    const std::string id = text(s->id());
    const int slot = slotOf(s);
    std::lock_guard<std::mutex> lk(m_);
    auto at = steps_.find(id);
    // The pointer comparison turns away a step whose id now belongs to another Step object.
    if (at == steps_.end() || at->second.step != s || at->second.slot == slot) return;
    // Going from Waiting to Running takes 1 from slot 2 and adds 1 to slot 0. A new slot of -1
    // only takes away.
    count(at->second, -1);
    at->second.slot = slot;
    count(at->second, 1);
}

JobSummaryIndex::Counts JobSummaryIndex::totals() const {
    std::lock_guard<std::mutex> lk(m_);
    return totals_;
}

std::vector<JobSummaryIndex::Row> JobSummaryIndex::rows(By by) const {
    std::vector<const Names::value_type*> names;
    std::vector<Row> out;
    std::lock_guard<std::mutex> lk(m_);
    const Names& all = names_[static_cast<size_t>(by)];
    names.reserve(all.size());
    for (const Names::value_type& n : all) names.push_back(&n);
    const ById first;
    // begin() is the name's lowest step id and exists because erase drops a name with its last
    // step. A step has one name of each kind, so no two names here share a first step.
    std::sort(names.begin(), names.end(), [&](const Names::value_type* a, const Names::value_type* b) {
        return first(*a->second.steps.begin(), *b->second.steps.begin());
    });
    out.reserve(names.size());
    for (const Names::value_type* n : names)
        out.push_back({string(n->first.data(), static_cast<int>(n->first.size())), n->second.counts});
    return out;
}
