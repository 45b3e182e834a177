#pragma once
// The steps of a job, in order. The list holds one reference on each step.
#include "job/JobStep.h"
#include "job/Step.h"
#include "sdo/ContextList.h"

class StepList : public JobStep {
public:
    StepList() = default;
    ~StepList() override;

    QV_Type sub_type() const override { return QV_StepListType; }
    const char* type_name() const override { return "StepList"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    Step* getFirstJobStep(cursor_t& link) override;
    Step* getNextJobStep(cursor_t& link) override;
    int size() override { return _steps.size(); }

    void addStep(Step* s);
    // Takes the step out (its reference goes).
    void removeStep(Step* s);
    ContextList<Step>& steps() { return _steps; }

private:
    ContextList<Step> _steps;
};
