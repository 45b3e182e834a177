/*
 * Builds queries for a resource manager handle, sends them to a resource manager or a startd, and
 * hands the decoded objects to the caller. A query is made by qvr_query_set, may be given
 * attributes, is run by qvr_query_get_data and is dropped by qvr_query_free_data; the handle's
 * returnDataList holds it in between, and the later calls accept only a pointer found there. A
 * table of rules decides which command a query type sends and which filters it takes. Both kinds
 * of target share one exchange step, which maps the transport's outcome to a result code and an
 * error object. The process's identity is set up before anything is sent, because it decides
 * whether the parameters are sealed.
 */
#include "api/common/QvrQuery.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "api/common/ApiProcess.h"
#include "api/common/CmdAuthentication.h"
#include "api/common/QueryAnswers.h"
#include "api/common/QueryOutboundTransaction.h"
#include "api/common/QueryParms.h"
#include "api/common/QvrQueryObject.h"
#include "config/QvConfigReader.h"
#include "fwork/AllCommands.h"
#include "fwork/CentralRoles.h"
#include "fwork/QvNetProcess.h"
#include "fwork/RouteDaemon.h"
#include "fwork/StreamSecurity.h"
#include "job/WlmStat.h"
#include "sdo/Element.h"
#include "sdo/stream/NetRecordStream.h"
#include "sdo/stream/QvStream.h"
#include "security/ClusterSecret.h"
#include "util/QvError.h"

namespace {

// Query result codes besides 0 and QVR_API_COMM_ERROR.
constexpr int BadRequest = -1;
// An answer came but cannot be used. Unlike QVR_API_COMM_ERROR it ends the search through the
// resource managers.
constexpr int BadAnswer = -2;
// No decoder exists for the query's command and flags; returned before anything is sent.
constexpr int NotSupported = -3;

// --------------------------------------------------------------- set-up

// The filters each query type takes.
struct FilterRule {
    // The filter's number as the caller gives it.
    int filter;
    // Bits added to the query's flag. 0 is for filters that show only through their list, such as
    // job and step ids of a jobs query.
    int flag;
    // 0 none, 1 hosts, 2 users, 3 jobs, 4 steps, 5 energy tags
    int list;
};

// Ties the caller's query type to the command that is sent. Types may share a command: the
// machines query and both supernode queries send QueryMachinesCmd. The length of filters is also
// the upper limit for the caller's filter count.
struct QueryRule {
    int type;
    int command;
    std::vector<FilterRule> filters;
};

// Built once, on first use, and not changed afterwards, so the pointers ruleOf hands out stay good
// between calls.
const std::vector<QueryRule>& queryRules() {
    static const std::vector<QueryRule> rules = {
        {QVR_JOBS_QUERY, QueryJobsCmd,
         {{QVR_QUERY_JOBID, 0, 3},
          {QVR_QUERY_STEPID, 0, 4},
          {QVR_QUERY_HOST, QUERY_HOST, 1},
          {QVR_QUERY_USER, QUERY_USER, 2},
          {QVR_QUERY_MEDIUM, QUERY_MEDIUM, 0}}},
        {QVR_JOBQ_SUMMARY_QUERY, QueryJobQueueSummaryCmd,
         {{QVR_QUERY_USER, QUERY_USER, 0}, {QVR_QUERY_GROUP, QUERY_GROUP, 0}, {QVR_QUERY_CLASS, QUERY_CLASS, 0}}},
        {QVR_MACHINES_QUERY, QueryMachinesCmd, {{QVR_QUERY_HOST, QUERY_HOST, 1}}},
        {QVR_MACHINE_GROUP_QUERY, QueryMachineGroupCmd, {{QVR_QUERY_HOST, QUERY_HOST, 1}}},
        {QVR_CLUSTER_QUERY, QueryClustersCmd,
         {{QVR_QUERY_ENERGY, QUERY_ENERGY, 0}, {QVR_QUERY_CAPPING, QUERY_CAPPING, 0}}},
        {QVR_REGIONS_QUERY, QueryRegionsCmd, {}},
        {QVR_ACROSS_SUPERNODE_QUERY, QueryMachinesCmd, {}},
        {QVR_SUPERNODE_QUERY, QueryMachinesCmd, {}},
        // Sent to a startd, not to the resource manager.
        {QVR_WLMSTAT_QUERY, QueryWlmStatCmd, {{QVR_QUERY_STEPID, QUERY_STEPID, 4}}},
        {QVR_ENERGYTAG_QUERY, QueryEnergyTagCmd,
         {{QVR_QUERY_USER, QUERY_USER, 2},
          {QVR_QUERY_JOBID, 0, 3},
          {QVR_QUERY_STEPID, 0, 4},
          {QVR_QUERY_ETAGNAME, QUERY_ETAGNAME, 5}}},
    };
    return rules;
}

// Null for a type without a rule, which qvr_query_set reports as unknown.
const QueryRule* ruleOf(int type) {
    for (const QueryRule& r : queryRules())
        if (r.type == type) return &r;
    return nullptr;
}

// Maps a rule's list number to the member of q that takes the words. Null for 0 means that the
// filter's data is not read: a user filter on the job queue summary only sets its flag.
Vector<string>* listOf(QvrQueryObject& q, int list) {
    switch (list) {
    case 1:
        return &q.hostList;
    case 2:
        return &q.userList;
    case 3:
        return &q.jobList;
    case 4:
        return &q.stepList;
    case 5:
        return &q.energyTagList;
    default:
        return nullptr;
    }
}

// Compares the caller's pointer with the entries of the handle's list before anything is read
// through it, so a stale or foreign pointer is turned down without being dereferenced. The cast
// then makes sure that the matching entry is a query and not other return data.
bool isQuery(ResourceManagerApiProcess* p, void* query) {
    if (p == nullptr || query == nullptr) return false;
    for (ReturnData* r : p->returnDataList)
        if (r == query) return dynamic_cast<QvrQueryObject*>(r) != nullptr;
    return false;
}

}  // namespace

// ---------------------------------------------------------------- identity

int qvrSetupIdentity(bool& as_daemon, string& why) {
    // A non-empty environment variable wins over the configuration keyword; an empty one counts as
    // not set.
    string secret;
    if (const char* env = std::getenv(StreamSecurity::SecretFileVariable); env != nullptr && *env != '\0')
        secret = env;
    else
        secret = QvConfigReader::getString(ClusterSecret::Keyword);
    // Both conditions are needed: a root process without a configured secret, or an ordinary user
    // with one, goes on with the user identity below.
    as_daemon = geteuid() == 0 && secret.length() > 0;
    if (as_daemon) {
        // Once the daemon identity is chosen, an unreadable secret is an error; there is no
        // falling back to the user identity.
        if (StreamSecurity::setupDaemon(secret.data()) != 0) {
            why = "The cluster secret cannot be read.\n";
            return -1;
        }
        return 0;
    }
    // The directory comes from the running net process if there is one that knows it, else from
    // the COMM keyword. The service name is that directory, a slash and the credential service's
    // name.
    string comm;
    if (QvNetProcess* p = QvNetProcess::theQvNetProcess()) comm = p->commDirectory();
    if (comm.length() == 0) comm = QvConfigReader::getString("COMM");
    string service;
    if (comm.length() > 0) {
        service = comm;
        service += "/";
        service += StreamSecurity::CredentialServiceName;
    }
    // Null tells setupUser that no directory was found to build a service name from.
    StreamSecurity::setupUser(service.length() > 0 ? service.data() : nullptr);
    return 0;
}

namespace {

// The interface's connect and answer time-out: API_QUERY_TIMEOUT seconds
// when set; otherwise the stream's own stays.
void applyTimeout() {
    // The interval is a static member of NetRecordStream, so a value set here outlasts this query
    // and is also what qvr_change_node_powerstate falls back to.
    const int seconds = QvConfigReader::getInt("API_QUERY_TIMEOUT", 0);
    if (seconds > 0) NetRecordStream::timeout_interval = seconds;
}

// The startd's answer to 97: one int code in its own record, then, for
// code 0, the statistics object in the next one. The code goes back as the
// ending.
bool decodeWlmStat(QvStream& s, int code, std::vector<Context*>& out, int& ending, string& why) {
    // Set before anything can fail. A nonzero code is a complete answer without an object, hence
    // true; askStartd gives the code its meaning.
    ending = code;
    if (code != 0) return true;
    // The code has a record of its own, so the rest of that record must be passed before the
    // object's type can be read.
    s.skiprecord();
    int type = 0;
    Element* e = nullptr;
    if (!s.route(type) || !Element::route_decode_after_code(s, type, e) || e == nullptr) {
        why = "the statistics object cannot be decoded.\n";
        return false;
    }
    // The stream may carry an element of another type. That one is discarded here, since nobody
    // else would own it.
    auto* w = dynamic_cast<WlmStat*>(Context::of(e));
    if (w == nullptr) {
        Element::discard(e);
        why = "the answer holds no statistics object.\n";
        return false;
    }
    // This reference belongs to the out list and goes with it to whoever takes the objects.
    w->get_ref(__PRETTY_FUNCTION__);
    out.push_back(w);
    return true;
}

// Sends q's parameters (sealed when the process speaks as a daemon) to the
// daemon named who on host:port and waits for its answer. The answered
// transaction, with a reference for the caller; or null with rc and errObj
// set: nothing came back whole.
QueryOutboundTransaction* exchange(QvrQueryObject* q, ResourceManagerApiProcess* p, const char* who, const char* host,
                                   int port, bool as_daemon, const QueryOutboundTransaction::Decoder& decoder,
                                   unsigned destination, const char* service, int& rc, QvError** errObj) {
    // Built anew for each call, so each resource manager tried gets parameters of its own, sealed
    // for that one sending.
    QueryParms* parms = q->makeParms(p->processEuid, p->processEuidName);
    parms->get_ref(__PRETTY_FUNCTION__);
    // Sealing has to come before send, which puts the parameters on the wire. A user process skips
    // it.
    if (as_daemon && enCryptData(parms, parms->encryptionData()) != 0) {
        parms->rel_ref(__PRETTY_FUNCTION__);
        rc = qvrFail(errObj, BadRequest, "The query parameters cannot be sealed.\n");
        return nullptr;
    }
    // The outcome is examined as soon as send returns. The local reference to the parameters is
    // given up at that point, whether or not a transaction came back.
    QueryOutboundTransaction* t =
        QueryOutboundTransaction::send(host, port, q->command(), parms, decoder, destination, service);
    parms->rel_ref(__PRETTY_FUNCTION__);
    // Counts as a communication error, so a host that cannot be named does not keep the next
    // resource manager from being asked.
    if (t == nullptr) {
        if (errObj) *errObj = new QvError(QvError::SEVERROR, "The %s host %s cannot be named.\n", who, host);
        rc = QVR_API_COMM_ERROR;
        return nullptr;
    }
    // The only way out with a transaction; its reference passes to the caller, who must release
    // it. The failing outcomes below release it here.
    if (t->outcome() == QueryOutboundTransaction::Answered) return t;
    // Only a malformed answer becomes -2. Whatever else went wrong is reported as a communication
    // error, which lets the search go on.
    if (t->outcome() == QueryOutboundTransaction::BadAnswer) {
        if (errObj)
            *errObj = new QvError(QvError::SEVERROR, "The answer of the %s on %s is not valid: %s", who, host,
                                  t->why().data());
        rc = BadAnswer;
    } else {
        if (errObj)
            *errObj = new QvError(QvError::SEVERROR,
                                  "The %s on %s could not be reached, refused the query or did not answer in time.\n",
                                  who, host);
        rc = QVR_API_COMM_ERROR;
    }
    t->rel_ref(__PRETTY_FUNCTION__);
    return nullptr;
}

// Sends a WLM statistics query to host's startd.
int askStartd(ResourceManagerApiProcess* p, QvrQueryObject* q, const char* host, void*** objects, QvError** errObj) {
    // Checked before the identity is set up or a connection is made. The reverse is not checked
    // here: the caller's source, not the query type, chooses the startd.
    if (q->command() != QueryWlmStatCmd)
        return qvrFail(errObj, BadRequest, "Only the WLM statistics query goes to a startd.\n");
    if (host == nullptr || *host == '\0') return qvrFail(errObj, BadRequest, "No startd host was given.\n");
    const CentralRoles roles = QvNetProcess::centralRoles();
    bool as_daemon = false;
    string why;
    if (qvrSetupIdentity(as_daemon, why) != 0) return qvrFail(errObj, BadRequest, why.data());
    int rc = 0;
    QueryOutboundTransaction* t = exchange(q, p, "startd", host, roles.startd_stream_port, as_daemon, decodeWlmStat,
                                           QV_XactStartd, "startd", rc, errObj);
    if (t == nullptr) return rc;
    // The objects now belong to this function, with one reference each, until the query keeps them
    // or the loop at the end releases them.
    std::vector<Context*> got = t->takeObjects();
    // Stored for each code, so the query also shows what the startd said when the call returns an
    // error.
    q->endingInteger(t->ending());
    switch (t->ending()) {
    case 0:
        // The query holds them from here.
        *objects = q->keep(got);
        // Emptied so that the release loop below does not drop references the query now holds.
        got.clear();
        break;
    // Not an error: the call returns 0 with *objects still null, and the query's ending of 2 tells
    // this from an answer with data.
    case 2:
        break;
    case 1:
        if (errObj)
            *errObj =
                new QvError(QvError::SEVERROR, "The startd on %s refused the query: its query flag is not valid.\n", host);
        rc = BadAnswer;
        break;
    case 3:
        if (errObj)
            *errObj = new QvError(QvError::SEVERROR, "Consumable resources are not enforced on the machine %s.\n", host);
        rc = BadAnswer;
        break;
    default:
        if (errObj)
            *errObj =
                new QvError(QvError::SEVERROR, "The startd on %s answered the unknown code %d.\n", host, t->ending());
        rc = BadAnswer;
        break;
    }
    // Releases what the query did not take. After code 0 the list has been cleared, and for other
    // codes decodeWlmStat added nothing.
    for (Context* c : got) c->rel_ref(__PRETTY_FUNCTION__);
    t->rel_ref(__PRETTY_FUNCTION__);
    return rc;
}

}  // namespace

// ------------------------------------------------------------------- calls

int qvr_query_set(void* handle, void** query, int type, int filterCount, qvr_query_filter* filters,
                  QvError** errObj) {
    // The outputs are cleared before the checks that can fail, so a caller does not find an old
    // error or query after a refused call.
    if (errObj) *errObj = nullptr;
    ResourceManagerApiProcess* p = ResourceManagerApiProcess::ofHandle(handle);
    if (p == nullptr) return qvrFail(errObj, BadRequest, "The resource manager handle is not open.\n");
    if (query == nullptr) return qvrFail(errObj, BadRequest, "No place was given for the query object.\n");
    *query = nullptr;
    const QueryRule* rule = ruleOf(type);
    if (rule == nullptr) {
        if (errObj) *errObj = new QvError(QvError::SEVERROR, "The query type %d is not known.\n", type);
        return BadRequest;
    }
    // Has to precede the comparison with the rule's size, where the cast to size_t would turn -1
    // into a huge count and report it as too many filters.
    if (filterCount < 0) return qvrFail(errObj, BadRequest, "The filter count is negative.\n");
    if (filterCount > 0 && filters == nullptr) return qvrFail(errObj, BadRequest, "The filter array is missing.\n");
    // Each filter of a type goes once, so a count above the filters the
    // type takes runs past any array a caller could mean.
    if (static_cast<size_t>(filterCount) > rule->filters.size()) {
        if (errObj)
            *errObj = new QvError(QvError::SEVERROR, "The query type %d takes at most %d filters, not %d.\n", type,
                                  static_cast<int>(rule->filters.size()), filterCount);
        return BadRequest;
    }
    std::vector<int> seen;
    // Owned by the unique_ptr while the filters are checked, so that each early return below frees
    // the half-built query.
    auto q = std::make_unique<QvrQueryObject>(type, rule->command, 0);
    for (int i = 0; i < filterCount; ++i) {
        const qvr_query_filter& f = filters[i];
        // A caller's word may be any int, not only a value of the enumeration.
        int filter_type = 0;
        static_assert(sizeof filter_type == sizeof f.filter_type);
        std::memcpy(&filter_type, &f.filter_type, sizeof filter_type);
        const FilterRule* fr = nullptr;
        for (const FilterRule& r : rule->filters)
            if (r.filter == filter_type) fr = &r;
        // The filter must belong to this query type: a user filter is fine for jobs but refused
        // for machines. The message counts filters from 1.
        if (fr == nullptr) {
            if (errObj)
                *errObj = new QvError(QvError::SEVERROR,
                                      "The filter type %d (filter %d of %d) is not known for the query type %d.\n",
                                      filter_type, i + 1, filterCount, type);
            return BadRequest;
        }
        // Needed besides the count limit: a jobs query takes five filters, so two host filters
        // would pass that check and run their lists together.
        if (std::find(seen.begin(), seen.end(), fr->filter) != seen.end()) {
            if (errObj)
                *errObj = new QvError(QvError::SEVERROR, "The filter type %d is given twice.\n", fr->filter);
            return BadRequest;
        }
        seen.push_back(fr->filter);
        // The flag is set even when filter_data is null; the filter then counts as given, with an
        // empty list.
        q->addFlag(fr->flag);
        if (Vector<string>* list = listOf(*q, fr->list); list != nullptr && f.filter_data != nullptr)
            for (char** w = f.filter_data; *w != nullptr; ++w) list->insert(string(*w));
    }
    // The cluster query's forms are one each: energy wins over capping.
    if ((q->flag() & QUERY_ENERGY) && (q->flag() & QUERY_CAPPING)) q->clearFlag(QUERY_CAPPING);
    // Job and step filters may add no flag, so their lists are looked at too. A jobs query for one
    // job id has flag 0 but a list of one and stays selective; the same filter with null data
    // leaves both empty and becomes QUERY_ALL.
    if (q->flag() == 0 && q->jobList.size() == 0 && q->stepList.size() == 0) q->addFlag(QUERY_ALL);
    QvrQueryObject* made = q.release();
    // The reference held for returnDataList, which qvr_query_free_data gives back. From here the
    // handle's list is what makes the pointer acceptable to the other calls.
    made->get_ref(__PRETTY_FUNCTION__);
    p->returnDataList.push_back(made);
    *query = made;
    return 0;
}

int qvr_query_set_attributes(void* handle, void* query, int count, const int* attributes, QvError** errObj) {
    if (errObj) *errObj = nullptr;
    ResourceManagerApiProcess* p = ResourceManagerApiProcess::ofHandle(handle);
    if (p == nullptr) return qvrFail(errObj, BadRequest, "The resource manager handle is not open.\n");
    if (!isQuery(p, query)) return qvrFail(errObj, BadRequest, "The query object is not one of this handle.\n");
    // A null array is accepted with a count of 0, which passes an empty attribute list on.
    if (count < 0 || (count > 0 && attributes == nullptr))
        return qvrFail(errObj, BadRequest, "The attribute list is not valid.\n");
    // Goes back through ReturnData, the type isQuery has just compared the pointer as.
    auto* q = static_cast<QvrQueryObject*>(static_cast<ReturnData*>(query));
    // The test is on the command and not the type, so the supernode queries, which send
    // QueryMachinesCmd, may name attributes too. An empty list is let through for any query.
    if (count > 0 && q->command() != QueryJobsCmd && q->command() != QueryMachinesCmd &&
        q->command() != QueryMachineGroupCmd)
        return qvrFail(errObj, BadRequest, "Only the job, machine and machine group queries name their attributes.\n");
    q->setAttributes(std::vector<int>(attributes, attributes + count));
    return 0;
}

namespace {

// One resource manager asked: the query sent to target and its answer kept.
int askOne(QvrQueryObject* q, ResourceManagerApiProcess* p, const string& target, int port, bool as_daemon,
           const QueryOutboundTransaction::Decoder& decoder, void*** objects, QvError** errObj) {
    // Filled by exchange when no transaction comes back, and passed on unchanged so that the
    // caller can decide whether to try the next host.
    int rc = 0;
    QueryOutboundTransaction* t =
        exchange(q, p, "resource manager", target.data(), port, as_daemon, decoder, 0, nullptr, rc, errObj);
    if (t == nullptr) return rc;
    std::vector<Context*> got = t->takeObjects();
    // The ending and the objects are stored in the query before the transaction is released;
    // *objects is the array that keep returns for them.
    q->endingInteger(t->ending());
    *objects = q->keep(got);
    t->rel_ref(__PRETTY_FUNCTION__);
    return 0;
}

}  // namespace

int qvr_query_get_data(void* handle, void* query, int source, const char* host, void*** objects, QvError** errObj) {
    if (errObj) *errObj = nullptr;
    if (objects != nullptr) *objects = nullptr;
    ResourceManagerApiProcess* p = ResourceManagerApiProcess::ofHandle(handle);
    if (p == nullptr) return qvrFail(errObj, BadRequest, "The resource manager handle is not open.\n");
    if (!isQuery(p, query)) return qvrFail(errObj, BadRequest, "The query object is not one of this handle.\n");
    if (objects == nullptr) return qvrFail(errObj, BadRequest, "No place was given for the query's objects.\n");
    auto* q = static_cast<QvrQueryObject*>(static_cast<ReturnData*>(query));
    // Must run before either target is contacted, as both go through streams that use this
    // interval.
    applyTimeout();
    if (source == QVR_QUERY_STARTD) return askStartd(p, q, host, objects, errObj);
    if (source != QVR_QUERY_RESOURCE_MANAGER) {
        if (errObj) *errObj = new QvError(QvError::SEVERROR, "The query source %d is not known.\n", source);
        return BadRequest;
    }
    // Chosen once from the command and the flags and used for each target. An empty decoder ends
    // the call before the identity is set up or a connection is made.
    QueryOutboundTransaction::Decoder decoder = QueryAnswers::decoderFor(q->command(), q->flag());
    if (!decoder) {
        if (errObj)
            *errObj = new QvError(QvError::SEVERROR, "The query type %d is not supported yet.\n", q->queryType());
        return NotSupported;
    }

    const CentralRoles roles = QvNetProcess::centralRoles();
    // Without a host the resource managers of the list are asked in order;
    // the first that answers is kept as the process's current one.
    std::vector<string> targets;
    // A host given by the caller is the only one asked; there is no falling back to the configured
    // list.
    if (host != nullptr && *host != '\0')
        targets.emplace_back(host);
    else
        targets = ResourceManagerApiProcess::listed(roles);
    if (targets.empty())
        return qvrFail(errObj, BadRequest, "The resource manager is not defined in the configuration.\n");

    bool as_daemon = false;
    string why;
    if (qvrSetupIdentity(as_daemon, why) != 0) return qvrFail(errObj, BadRequest, why.data());

    int rc = QVR_API_COMM_ERROR;
    // If the first of two resource managers cannot be reached, rc is 1 and an error object exists.
    // That object is deleted before the second is asked, so success there leaves *errObj null, and
    // a second failure reports only the second host.
    for (const string& target : targets) {
        if (errObj && *errObj) {
            delete *errObj;
            *errObj = nullptr;
        }
        p->resmgr_name = target;
        rc = askOne(q, p, target, roles.resd_stream_port, as_daemon, decoder, objects, errObj);
        // Success ends the search, and so does an unusable answer or a failed sealing; only a
        // communication error moves on to the next target.
        if (rc != QVR_API_COMM_ERROR) break;
    }
    return rc;
}

int qvr_query_free_data(void* handle, void** query, QvError** errObj) {
    if (errObj) *errObj = nullptr;
    ResourceManagerApiProcess* p = ResourceManagerApiProcess::ofHandle(handle);
    if (p == nullptr) return qvrFail(errObj, BadRequest, "The resource manager handle is not open.\n");
    if (query == nullptr || !isQuery(p, *query))
        return qvrFail(errObj, BadRequest, "The query object is not one of this handle.\n");
    auto* q = static_cast<QvrQueryObject*>(static_cast<ReturnData*>(*query));
    auto& list = p->returnDataList;
    // Taken off the list before the reference is dropped, so the list does not keep a pointer to
    // an object that may be gone.
    list.erase(std::remove(list.begin(), list.end(), static_cast<ReturnData*>(q)), list.end());
    // Gives back the reference taken in qvr_query_set. The caller's pointer is then cleared, so a
    // second call with the same variable is refused by the check above.
    q->rel_ref(__PRETTY_FUNCTION__);
    *query = nullptr;
    return 0;
}
