#pragma once
// The startd's per-thread data: the configuration error number that process
// tracking sets and the step start reads, one per thread.
#include "fwork/QvNetProcessSpecific.h"

class StartdSpecific : public QvNetProcessSpecific {
public:
    ~StartdSpecific() override;

    static QvNetProcessSpecific* allocStartdSpecific();

    int cfgErrno() const { return cfg_errno; }
    void cfgErrno(int e) { cfg_errno = e; }

private:
    int cfg_errno = -1;
};
