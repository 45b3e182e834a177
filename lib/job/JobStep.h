#pragma once
// What a job is made of: a single step, or a list of steps. Both walk as a
// sequence of steps and carry the step variables.
#include "job/StepVars.h"
#include "util/UiList.h"

class Step;

class JobStep : public Context {
public:
    typedef UiLink<Step>* cursor_t;

    JobStep() = default;
    ~JobStep() override;

    // The steps in order: null at the end.
    virtual Step* getFirstJobStep(cursor_t& link) = 0;
    virtual Step* getNextJobStep(cursor_t& link) = 0;
    virtual int size() = 0;

    const string& name() const { return _name; }
    void name(const string& n) { _name = n; }
    int number() const { return _number; }
    void number(int n) { _number = n; }
    StepVars& stepVars() { return _stepVars; }
    const StepVars& stepVars() const { return _stepVars; }

protected:
    string _name;
    int _number = 0;
    StepVars _stepVars;
};
