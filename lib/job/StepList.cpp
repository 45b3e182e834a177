/*
 * Keeps a job's steps in one ContextList, registers the list's type while static objects are set
 * up, and lets callers walk the steps with a cursor they hold.
 */
#include "job/StepList.h"

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<StepList>(QV_StepListType);
    return true;
}();
}  // namespace

StepList::~StepList() = default;

const AttributeTable& StepList::table() {
    static const AttributeTable t =
        AttributeTable::of<StepList, Context>(attr<&StepList::_steps>(QV_VarStepListSteps, "steps"));
    return t;
}

// Clearing the cursor makes the walk start over, whatever an earlier walk left in it.
Step* StepList::getFirstJobStep(cursor_t& link) {
    link = nullptr;
    return _steps.next(link);
}

Step* StepList::getNextJobStep(cursor_t& link) { return _steps.next(link); }

void StepList::addStep(Step* s) {
    cursor_t link = nullptr;
    _steps.insert_last(s, link);
}

void StepList::removeStep(Step* s) {
    cursor_t link = nullptr;
    _steps.delete_elem(s, link);
}
