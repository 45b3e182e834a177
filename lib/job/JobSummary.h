#pragma once
// The step counts of one name of the job queue (a user, a class or a group;
// the empty name for the whole queue): running, pending, waiting, held and
// preempted. The resource manager builds them for the job queue summary.
#include "sdo/Context.h"
#include "util/String.h"

class JobSummary : public Context {
public:
    JobSummary() = default;
    explicit JobSummary(const string& name) : _name(name) {}
    ~JobSummary() override;

    QV_Type sub_type() const override { return QV_JobSummaryType; }
    const char* type_name() const override { return "JobSummary"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    const string& get_name() const { return _name; }
    void set_name(const string& n) { _name = n; }
    int get_running_count() const { return _running_count; }
    void set_running_count(int n) { _running_count = n; }
    int get_pending_count() const { return _pending_count; }
    void set_pending_count(int n) { _pending_count = n; }
    int get_waiting_count() const { return _waiting_count; }
    void set_waiting_count(int n) { _waiting_count = n; }
    int get_held_count() const { return _held_count; }
    void set_held_count(int n) { _held_count = n; }
    int get_preempted_count() const { return _preempted_count; }
    void set_preempted_count(int n) { _preempted_count = n; }

    // As an item of an object list: the name is the key.
    Element* key() const { return Element::allocate_string(_name); }
    int matches(Element* e);
    int enableRoute() { return 1; }

private:
    string _name;
    int _running_count = 0;
    int _pending_count = 0;
    int _waiting_count = 0;
    int _held_count = 0;
    int _preempted_count = 0;
};
