#pragma once
// The query object behind the void* of qvr_query_set: the command it sends,
// the parameters it fills, the attributes it names, and the objects each
// qvr_query_get_data brought back (with their arrays), which it owns until
// qvr_query_free_data.
//
// It lives in the API process's returnDataList (one reference there), so
// that qvr_free_resmgr, which ends the process object, frees the queries a
// command never freed.
#include <vector>

#include "api/common/ReturnData.h"
#include "util/String.h"
#include "util/Vector.h"

class QueryParms;

class QvrQueryObject : public ReturnData {
public:
    QvrQueryObject(int type, int command, int flag);
    ~QvrQueryObject() override;

    int queryType() const { return _query_type; }
    int command() const { return _command; }
    int flag() const { return _flag; }
    void addFlag(int f) { _flag |= f; }
    void clearFlag(int f) { _flag &= ~f; }

    // The name lists the filters fill.
    Vector<string> userList{0, 5};
    Vector<string> hostList{0, 5};
    Vector<string> jobList{0, 5};
    Vector<string> stepList{0, 5};
    Vector<string> energyTagList{0, 5};

    // The framework attribute numbers the answer is to carry (none: whole
    // objects).
    const std::vector<int>& attributes() const { return _attributes; }
    void setAttributes(const std::vector<int>& a) { _attributes = a; }

    // New parameters of the query for the given user (no reference taken).
    QueryParms* makeParms(uid_t uid, const string& user) const;

    // Takes over objects (one reference each held by the caller, which
    // passes to the query) and returns their new null-terminated array, or
    // null (nothing kept) when there are none.
    void** keep(std::vector<Context*>& objects);

    // The ending integer of the last answer (-1 before one came): 1 for an
    // administrator, 0 for another user, 2 when the daemon saw no user.
    int endingInteger() const { return _ending; }
    void endingInteger(int e) { _ending = e; }

private:
    void freeResults();

    int _query_type;
    int _command;
    int _flag;
    std::vector<int> _attributes;
    int _ending = -1;
    std::vector<Context*> _objects;
    std::vector<void**> _arrays;
};
