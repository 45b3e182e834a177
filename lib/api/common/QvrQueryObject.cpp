/*
 * Carries a query from its filters to its results. The constructor stores the command here and in
 * the base class, makeParms copies the gathered lists into a fresh request, and keep takes over
 * the objects of each answer. Answers add up over several calls and are released together with the
 * query.
 */
#include "api/common/QvrQueryObject.h"

#include "api/common/QueryParms.h"

QvrQueryObject::QvrQueryObject(int type, int command, int flag)
    : ReturnData(CMD_FROM_COMMAND), _query_type(type), _command(command), _flag(flag) {
    setCmd(command);
}

QvrQueryObject::~QvrQueryObject() { freeResults(); }

void QvrQueryObject::freeResults() {
    // One reference per kept object is given back; the arrays hold bare pointers, so deleting them
    // releases no object.
    for (Context* c : _objects) c->rel_ref(__PRETTY_FUNCTION__);
    _objects.clear();
    for (void** a : _arrays) delete[] a;
    _arrays.clear();
}

QueryParms* QvrQueryObject::makeParms(uid_t uid, const string& user) const {
    auto* p = new QueryParms(CMD_FROM_USER);
    p->setCmd(_command);
    p->setUid(uid);
    p->setName(user);
    p->setFlag(_flag);
    p->queryType = _query_type;
    for (int i = 0; i < userList.size(); ++i) p->userList.insert(userList[i]);
    for (int i = 0; i < hostList.size(); ++i) p->hostList.insert(hostList[i]);
    for (int i = 0; i < jobList.size(); ++i) p->jobList.insert(jobList[i]);
    for (int i = 0; i < stepList.size(); ++i) p->stepList.insert(stepList[i]);
    for (int i = 0; i < energyTagList.size(); ++i) p->energyTagList.insert(energyTagList[i]);
    for (int a : _attributes) p->specList.insert(a);
    return p;
}

void** QvrQueryObject::keep(std::vector<Context*>& objects) {
    if (objects.empty()) return nullptr;
    // One slot more than there are objects, for the ending null: 3 objects need 4 slots.
    auto** array = new void*[objects.size() + 1];
    for (size_t i = 0; i < objects.size(); ++i) {
        array[i] = objects[i];
        _objects.push_back(objects[i]);
    }
    array[objects.size()] = nullptr;
    // Emptied so that the caller cannot release references that now belong to the query.
    objects.clear();
    _arrays.push_back(array);
    return array;
}
