#include "api/common/QvrQuery.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "api/common/ApiProcess.h"
#include "api/common/CmdAuthentication.h"
#include "api/common/QueryOutboundTransaction.h"
#include "api/common/QueryParms.h"
#include "api/common/QvrQueryObject.h"
#include "config/QvCluster.h"
#include "config/QvConfigReader.h"
#include "config/QvMachine.h"
#include "config/QvMachineGroup.h"
#include "fwork/AllCommands.h"
#include "fwork/CentralRoles.h"
#include "fwork/QvNetProcess.h"
#include "fwork/StreamSecurity.h"
#include "sdo/Element.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"
#include "security/ClusterSecret.h"
#include "util/QvError.h"

namespace {

// Query result codes besides 0 and QVR_API_COMM_ERROR.
constexpr int BadRequest = -1;
constexpr int BadAnswer = -2;
constexpr int NotSupported = -3;

// The node's credential service in the communication directory.
constexpr const char* CredentialServiceName = "qv_credential_service";

int fail(QvError** err, int rc, const char* text) {
    if (err) *err = new QvError(QvError::SEVERROR, "%s", text);
    return rc;
}

// --------------------------------------------------------------- set-up

// The filters each query type takes.
struct FilterRule {
    int filter;
    int flag;
    // 0 none, 1 hosts, 2 users, 3 jobs, 4 steps
    int list;
};

struct QueryRule {
    int type;
    int command;
    std::vector<FilterRule> filters;
};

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
        // Their slots: the startd's WLM statistics and the energy tags are
        // not decoded yet (qvr_query_get_data says so).
        {QVR_WLMSTAT_QUERY, 0, {}},
        {QVR_ENERGYTAG_QUERY, QueryEnergyTagCmd, {{QVR_QUERY_ETAGNAME, 0, 0}}},
    };
    return rules;
}

const QueryRule* ruleOf(int type) {
    for (const QueryRule& r : queryRules())
        if (r.type == type) return &r;
    return nullptr;
}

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
    default:
        return nullptr;
    }
}

ResourceManagerApiProcess* processOf(void* handle) {
    ResourceManagerApiProcess* p = ResourceManagerApiProcess::theResourceManagerApiProcess;
    return handle != nullptr && handle == p ? p : nullptr;
}

bool isQuery(ResourceManagerApiProcess* p, void* query) {
    if (p == nullptr || query == nullptr) return false;
    for (ReturnData* r : p->returnDataList)
        if (r == query) return dynamic_cast<QvrQueryObject*>(r) != nullptr;
    return false;
}

// ---------------------------------------------------------------- decoding

// A context made from a type code already read, kept with one reference.
bool decodeObject(QvStream& s, int code, std::vector<Context*>& out, string& why) {
    Element* e = nullptr;
    if (!Element::route_decode_after_code(s, code, e) || e == nullptr) {
        why = "an object of the answer cannot be decoded.\n";
        return false;
    }
    Context* c = Context::of(e);
    if (c == nullptr) {
        Element::discard(e);
        why = "the answer holds an element that is no object.\n";
        return false;
    }
    c->get_ref(__PRETTY_FUNCTION__);
    out.push_back(c);
    return true;
}

// The ending integer after its type code.
bool decodeEnding(QvStream& s, int code, int& ending, string& why) {
    if (code != QV_IntegerType) {
        why = "the answer does not end with its ending integer.\n";
        return false;
    }
    Element* e = nullptr;
    if (!Element::route_decode_after_code(s, code, e) || e == nullptr) {
        why = "the answer's ending integer cannot be read.\n";
        return false;
    }
    e->to_int(ending);
    Element::discard(e);
    return true;
}

bool readEnding(QvStream& s, int& ending, string& why) {
    int code = 0;
    if (!s.route(code)) {
        why = "the answer ended before its ending integer.\n";
        return false;
    }
    return decodeEnding(s, code, ending, why);
}

// Objects of one type, then the ending integer.
QueryOutboundTransaction::Decoder elementsOf(QV_Type type) {
    return [type](QvStream& s, int code, std::vector<Context*>& out, int& ending, string& why) {
        for (;;) {
            if (code == QV_IntegerType) return decodeEnding(s, code, ending, why);
            if (code != type) {
                why = "the answer holds an object of another type (";
                why += string(code);
                why += ").\n";
                return false;
            }
            if (!decodeObject(s, code, out, why)) return false;
            if (!s.route(code)) {
                why = "the answer ended before its ending integer.\n";
                return false;
            }
        }
    };
}

// The machine selection form of 32 and 230: route-all, the machines by
// name, the groups by name, then the ending integer. Only the machines
// (keep_machines) or only the groups are kept.
QueryOutboundTransaction::Decoder selectionOf(bool keep_machines) {
    return [keep_machines](QvStream& s, int, std::vector<Context*>& out, int& ending, string& why) {
        why = "the machine list of the answer is cut short or cannot be decoded.\n";
        std::vector<Context*> machines, groups;
        auto drop = [](std::vector<Context*>& v) {
            for (Context* c : v) c->rel_ref(__PRETTY_FUNCTION__);
            v.clear();
        };
        bool ok = true;
        int count = 0;
        if (!s.route(count) || count < 0) ok = false;
        for (int i = 0; ok && i < count; ++i) {
            string name;
            if (!s.route(name)) {
                ok = false;
                break;
            }
            // The record keeps its name: the element does not carry it.
            auto* m = new QvMachine(name.data());
            Context* held = m;
            held->get_ref(__PRETTY_FUNCTION__);
            machines.push_back(held);
            Element* e = m;
            ok = Element::route_decode(s, e) != 0 && e == m;
        }
        int group_count = 0;
        if (ok && (!s.route(group_count) || group_count < 0)) ok = false;
        for (int i = 0; ok && i < group_count; ++i) {
            string name;
            if (!s.route(name)) {
                ok = false;
                break;
            }
            auto* g = new QvMachineGroup(name.data());
            g->get_ref(__PRETTY_FUNCTION__);
            groups.push_back(g);
            Element* e = g;
            ok = Element::route_decode(s, e) != 0 && e == g;
        }
        if (ok) ok = readEnding(s, ending, why);
        if (!ok) {
            drop(machines);
            drop(groups);
            return false;
        }
        std::vector<Context*>& kept = keep_machines ? machines : groups;
        out.insert(out.end(), kept.begin(), kept.end());
        kept.clear();
        drop(keep_machines ? groups : machines);
        return true;
    };
}

// The cluster's energy coefficients (energy awareness, count, records),
// or the ending integer alone when the daemon has none to give. The
// records go to the cluster through its own decoder, on a memory stream.
bool energyOf(QvStream& s, int first, std::vector<Context*>& out, int& ending, string& why) {
    if (first == QV_IntegerType) return decodeEnding(s, first, ending, why);
    int count = 0;
    if (!s.route(count) || count < 0) {
        why = "the energy coefficients of the answer cannot be decoded.\n";
        return false;
    }
    std::vector<std::string> rows;
    for (int i = 0; i < count; ++i) {
        datum d;
        const bool ok = s.route(&d) != 0;
        if (ok) rows.emplace_back(d.dptr != nullptr ? std::string(d.dptr, static_cast<size_t>(d.dsize)) : "");
        std::free(d.dptr);
        if (!ok) {
            why = "the energy coefficients of the answer are cut short.\n";
            return false;
        }
    }
    datum buffer;
    bool ok = true;
    {
        QvStream w(&buffer, XDR_ENCODE);
        int aware = first;
        ok = w.route(aware) && w.route(count);
        for (std::string& row : rows) {
            datum d;
            d.dptr = row.data();
            d.dsize = static_cast<int>(row.size());
            ok = ok && w.route(&d);
        }
        ok = ok && w.endofrecord(TRUE);
    }
    auto* cl = new QvCluster();
    cl->get_ref(__PRETTY_FUNCTION__);
    if (ok) {
        QvStream r(&buffer, XDR_DECODE);
        ok = cl->route_energy_coeffs(r) != 0;
    }
    std::free(buffer.dptr);
    if (!ok) {
        cl->rel_ref(__PRETTY_FUNCTION__);
        why = "the energy coefficients of the answer cannot be kept.\n";
        return false;
    }
    out.push_back(cl);
    return readEnding(s, ending, why);
}

// The cluster's capping statistics (seven doubles, two ints), or the ending
// integer alone. The first double's high word never equals the integer's
// type code for a figure of energy (it would be a denormal near 1e-322).
bool cappingOf(QvStream& s, int first, std::vector<Context*>& out, int& ending, string& why) {
    if (first == QV_IntegerType) return decodeEnding(s, first, ending, why);
    unsigned low = 0;
    QvEngCappingStats c;
    bool ok = s.route(low) != 0;
    if (ok) {
        const uint64_t bits = (static_cast<uint64_t>(static_cast<unsigned>(first)) << 32) | low;
        std::memcpy(&c.ac_energy, &bits, sizeof bits);
        ok = s.route(c.ac_energy_accu) && s.route(c.reserved1) && s.route(c.reserved2) &&
             s.route(c.non_comp_ac_energy) && s.route(c.non_comp_ac_energy_accu) && s.route(c.capping_kwh) &&
             s.route(c.first_update_time) && s.route(c.reset_time);
    }
    if (!ok) {
        why = "the capping statistics of the answer are cut short.\n";
        return false;
    }
    auto* cl = new QvCluster();
    cl->get_ref(__PRETTY_FUNCTION__);
    cl->set_capping_stats(c);
    out.push_back(cl);
    return readEnding(s, ending, why);
}

QueryOutboundTransaction::Decoder decoderOf(const QvrQueryObject& q) {
    switch (q.command()) {
    case QueryJobsCmd:
        return elementsOf(QV_JobType);
    case QueryJobQueueSummaryCmd:
        return elementsOf(QV_JobSummaryType);
    case QueryMachinesCmd:
        return selectionOf(true);
    case QueryMachineGroupCmd:
        return selectionOf(false);
    case QueryRegionsCmd:
        return elementsOf(QV_RegionType);
    case QueryClustersCmd:
        if (q.flag() & QUERY_ENERGY) return energyOf;
        if (q.flag() & QUERY_CAPPING) return cappingOf;
        return elementsOf(QV_ClusterType);
    default:
        return nullptr;
    }
}

// ---------------------------------------------------------------- identity

// As root with the cluster secret the interface speaks as a daemon (sealed
// parameters); otherwise as the user, with a credential of the node's
// credential service. 0, or -1 with why set.
int setupIdentity(bool& as_daemon, string& why) {
    string secret;
    if (const char* env = std::getenv(StreamSecurity::SecretFileVariable); env != nullptr && *env != '\0')
        secret = env;
    else
        secret = QvConfigReader::getString(ClusterSecret::Keyword);
    as_daemon = geteuid() == 0 && secret.length() > 0;
    if (as_daemon) {
        if (StreamSecurity::setupDaemon(secret.data()) != 0) {
            why = "The cluster secret cannot be read.\n";
            return -1;
        }
        return 0;
    }
    string comm;
    if (QvNetProcess* p = QvNetProcess::theQvNetProcess()) comm = p->commDirectory();
    if (comm.length() == 0) comm = QvConfigReader::getString("COMM");
    string service;
    if (comm.length() > 0) {
        service = comm;
        service += "/";
        service += CredentialServiceName;
    }
    StreamSecurity::setupUser(service.length() > 0 ? service.data() : nullptr);
    return 0;
}

}  // namespace

// ------------------------------------------------------------------- calls

int qvr_query_set(void* handle, void** query, int type, int filterCount, qvr_query_filter* filters,
                  QvError** errObj) {
    if (errObj) *errObj = nullptr;
    ResourceManagerApiProcess* p = processOf(handle);
    if (p == nullptr) return fail(errObj, BadRequest, "The resource manager handle is not open.\n");
    if (query == nullptr) return fail(errObj, BadRequest, "No place was given for the query object.\n");
    *query = nullptr;
    const QueryRule* rule = ruleOf(type);
    if (rule == nullptr) {
        if (errObj) *errObj = new QvError(QvError::SEVERROR, "The query type %d is not known.\n", type);
        return BadRequest;
    }
    if (filterCount < 0) return fail(errObj, BadRequest, "The filter count is negative.\n");
    if (filterCount > 0 && filters == nullptr) return fail(errObj, BadRequest, "The filter array is missing.\n");
    // Each filter of a type goes once, so a count above the filters the
    // type takes runs past any array a caller could mean.
    if (static_cast<size_t>(filterCount) > rule->filters.size()) {
        if (errObj)
            *errObj = new QvError(QvError::SEVERROR, "The query type %d takes at most %d filters, not %d.\n", type,
                                  static_cast<int>(rule->filters.size()), filterCount);
        return BadRequest;
    }
    std::vector<int> seen;
    auto q = std::make_unique<QvrQueryObject>(type, rule->command, 0);
    for (int i = 0; i < filterCount; ++i) {
        const qvr_query_filter& f = filters[i];
        const FilterRule* fr = nullptr;
        for (const FilterRule& r : rule->filters)
            if (r.filter == static_cast<int>(f.filter_type)) fr = &r;
        if (fr == nullptr) {
            if (errObj)
                *errObj = new QvError(QvError::SEVERROR,
                                      "The filter type %d (filter %d of %d) is not known for the query type %d.\n",
                                      static_cast<int>(f.filter_type), i + 1, filterCount, type);
            return BadRequest;
        }
        if (std::find(seen.begin(), seen.end(), fr->filter) != seen.end()) {
            if (errObj)
                *errObj = new QvError(QvError::SEVERROR, "The filter type %d is given twice.\n", fr->filter);
            return BadRequest;
        }
        seen.push_back(fr->filter);
        q->addFlag(fr->flag);
        if (Vector<string>* list = listOf(*q, fr->list); list != nullptr && f.filter_data != nullptr)
            for (char** w = f.filter_data; *w != nullptr; ++w) list->insert(string(*w));
    }
    // The cluster query's forms are one each: energy wins over capping.
    if ((q->flag() & QUERY_ENERGY) && (q->flag() & QUERY_CAPPING)) q->clearFlag(QUERY_CAPPING);
    if (q->flag() == 0 && q->jobList.size() == 0 && q->stepList.size() == 0) q->addFlag(QUERY_ALL);
    QvrQueryObject* made = q.release();
    made->get_ref(__PRETTY_FUNCTION__);
    p->returnDataList.push_back(made);
    *query = made;
    return 0;
}

int qvr_query_set_attributes(void* handle, void* query, int count, const int* attributes, QvError** errObj) {
    if (errObj) *errObj = nullptr;
    ResourceManagerApiProcess* p = processOf(handle);
    if (p == nullptr) return fail(errObj, BadRequest, "The resource manager handle is not open.\n");
    if (!isQuery(p, query)) return fail(errObj, BadRequest, "The query object is not one of this handle.\n");
    if (count < 0 || (count > 0 && attributes == nullptr))
        return fail(errObj, BadRequest, "The attribute list is not valid.\n");
    auto* q = static_cast<QvrQueryObject*>(static_cast<ReturnData*>(query));
    if (count > 0 && q->command() != QueryJobsCmd && q->command() != QueryMachinesCmd)
        return fail(errObj, BadRequest, "Only the job and machine queries name their attributes.\n");
    q->setAttributes(std::vector<int>(attributes, attributes + count));
    return 0;
}

int qvr_query_get_data(void* handle, void* query, int source, const char* host, void*** objects, QvError** errObj) {
    if (errObj) *errObj = nullptr;
    if (objects != nullptr) *objects = nullptr;
    ResourceManagerApiProcess* p = processOf(handle);
    if (p == nullptr) return fail(errObj, BadRequest, "The resource manager handle is not open.\n");
    if (!isQuery(p, query)) return fail(errObj, BadRequest, "The query object is not one of this handle.\n");
    if (objects == nullptr) return fail(errObj, BadRequest, "No place was given for the query's objects.\n");
    auto* q = static_cast<QvrQueryObject*>(static_cast<ReturnData*>(query));
    if (source == QVR_QUERY_STARTD)
        return fail(errObj, NotSupported, "Queries of a startd (WLM statistics) are not supported yet.\n");
    if (source != QVR_QUERY_RESOURCE_MANAGER) {
        if (errObj) *errObj = new QvError(QvError::SEVERROR, "The query source %d is not known.\n", source);
        return BadRequest;
    }
    QueryOutboundTransaction::Decoder decoder = decoderOf(*q);
    if (!decoder) {
        if (errObj)
            *errObj = new QvError(QvError::SEVERROR, "The query type %d is not supported yet.\n", q->queryType());
        return NotSupported;
    }

    const CentralRoles roles = QvNetProcess::centralRoles();
    string target = host != nullptr && *host != '\0' ? string(host) : roles.primaryResd();
    if (target.length() == 0)
        return fail(errObj, BadRequest, "The resource manager is not defined in the configuration.\n");
    p->resmgr_name = target;

    bool as_daemon = false;
    string why;
    if (setupIdentity(as_daemon, why) != 0) return fail(errObj, BadRequest, why.data());

    QueryParms* parms = q->makeParms(p->processEuid, p->processEuidName);
    parms->get_ref(__PRETTY_FUNCTION__);
    if (as_daemon && enCryptData(parms, parms->encryptionData()) != 0) {
        parms->rel_ref(__PRETTY_FUNCTION__);
        return fail(errObj, BadRequest, "The query parameters cannot be sealed.\n");
    }
    QueryOutboundTransaction* t =
        QueryOutboundTransaction::send(target.data(), roles.resd_stream_port, q->command(), parms, decoder);
    parms->rel_ref(__PRETTY_FUNCTION__);
    if (t == nullptr) {
        if (errObj)
            *errObj = new QvError(QvError::SEVERROR, "The resource manager host %s cannot be named.\n", target.data());
        return QVR_API_COMM_ERROR;
    }
    int rc = 0;
    switch (t->outcome()) {
    case QueryOutboundTransaction::Answered: {
        std::vector<Context*> got = t->takeObjects();
        q->endingInteger(t->ending());
        *objects = q->keep(got);
        break;
    }
    case QueryOutboundTransaction::BadAnswer:
        if (errObj)
            *errObj = new QvError(QvError::SEVERROR, "The answer of the resource manager on %s is not valid: %s",
                                  target.data(), t->why().data());
        rc = BadAnswer;
        break;
    default:
        if (errObj)
            *errObj = new QvError(QvError::SEVERROR,
                                  "The resource manager on %s could not be reached, refused the query or did not "
                                  "answer in time.\n",
                                  target.data());
        rc = QVR_API_COMM_ERROR;
        break;
    }
    t->rel_ref(__PRETTY_FUNCTION__);
    return rc;
}

int qvr_query_free_data(void* handle, void** query, QvError** errObj) {
    if (errObj) *errObj = nullptr;
    ResourceManagerApiProcess* p = processOf(handle);
    if (p == nullptr) return fail(errObj, BadRequest, "The resource manager handle is not open.\n");
    if (query == nullptr || !isQuery(p, *query))
        return fail(errObj, BadRequest, "The query object is not one of this handle.\n");
    auto* q = static_cast<QvrQueryObject*>(static_cast<ReturnData*>(*query));
    auto& list = p->returnDataList;
    list.erase(std::remove(list.begin(), list.end(), static_cast<ReturnData*>(q)), list.end());
    q->rel_ref(__PRETTY_FUNCTION__);
    *query = nullptr;
    return 0;
}
