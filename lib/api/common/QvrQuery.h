#pragma once
// The commands' query interface: a query is set up once with its type and
// filters, sent to the resource manager (or a startd), and its objects are
// read attribute by attribute with qvr_get_data.
//
// Each request is one synchronous connection with a time-out: a command is
// single-threaded. Objects handed out by qvr_query_get_data belong to the
// query until qvr_query_free_data; values handed out by qvr_get_data are
// separate copies the caller frees (texts with free, lists of texts with
// free on each entry and on the array).
#include "api/common/QvrDataSpec.h"

class QvError;
class string;

enum qvr_query_type {
    QVR_JOBS_QUERY = 1,
    QVR_MACHINES_QUERY = 2,
    QVR_WLMSTAT_QUERY = 3,
    QVR_CLUSTER_QUERY = 4,
    QVR_MACHINE_GROUP_QUERY = 5,
    QVR_JOBQ_SUMMARY_QUERY = 6,
    QVR_ACROSS_SUPERNODE_QUERY = 7,
    QVR_SUPERNODE_QUERY = 8,
    QVR_ENERGYTAG_QUERY = 9,
    // Ours: the regions of the cluster (207).
    QVR_REGIONS_QUERY = 20,
};

enum qvr_query_filter_type {
    QVR_QUERY_USER = 0,
    QVR_QUERY_GROUP = 1,
    QVR_QUERY_JOBID = 2,
    QVR_QUERY_STEPID = 3,
    QVR_QUERY_HOST = 6,
    QVR_QUERY_MEDIUM = 7,
    QVR_QUERY_CLASS = 9,
    QVR_QUERY_ENERGY = 10,
    QVR_QUERY_ETAGNAME = 11,
    QVR_QUERY_CAPPING = 12,
};

// Where qvr_query_get_data sends the query.
enum qvr_query_source {
    QVR_QUERY_RESOURCE_MANAGER = 0,
    QVR_QUERY_STARTD = 1,
};

struct qvr_query_filter {
    qvr_query_filter_type filter_type;
    // Null-terminated list of words, or null.
    char** filter_data;
};

// The daemon could not be reached: no connection, refused, or timed out.
constexpr int QVR_API_COMM_ERROR = 1;
// The other results of the query calls: -1 a request that cannot be sent
// (nothing went), -2 an answer cut short or undecodable (nothing kept),
// -3 a query or source whose answer is not decoded yet.

// Makes *query (a new query object on the interface handle) for the type and
// its filters. 0, or nonzero with *errObj a new error object whose explain
// says why; nothing is sent.
int qvr_query_set(void* handle, void** query, int type, int filterCount, qvr_query_filter* filters,
                  QvError** errObj);

// Ours: names the attributes the answer is to carry, as the framework's
// attribute numbers (QV_Specification); the job (31), machine (32) and
// machine group (230: the groups' and their machines' attributes alike)
// queries route only those. A query that names none gets whole objects.
// 0, or nonzero with *errObj set (no such query, a negative count, or
// another query type with a non-empty list).
int qvr_query_set_attributes(void* handle, void* query, int count, const int* attributes, QvError** errObj);

// Sends the query to the source (host: the startd's host, null for the
// resource manager) and stores a new null-terminated array of objects in
// *objects, or null when nothing matched. 0, QVR_API_COMM_ERROR, or another
// nonzero result with *errObj set; never a partial list.
int qvr_query_get_data(void* handle, void* query, int source, const char* host, void*** objects, QvError** errObj);

// One attribute of an object qvr_query_get_data returned, stored through out
// (an int, a double, a 64-bit int, a new text or a new list of texts, as the
// attribute's number says). 0, or nonzero with *errObj set.
int qvr_get_data(void* handle, void* object, qvr_data_specification attribute, void* out, QvError** errObj);

// Frees the query's objects and the query, and nulls *query.
int qvr_query_free_data(void* handle, void** query, QvError** errObj);

// The identity the interface's requests go with: as root with the cluster
// secret the process speaks as a daemon (sealed parameters); otherwise as
// the user, with a credential of the node's credential service. 0, or -1
// with why set.
int qvrSetupIdentity(bool& as_daemon, string& why);
