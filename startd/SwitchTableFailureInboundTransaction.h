#pragma once
// The step's starter reports adapter windows that failed (92): the windows
// of that switch adapter are marked bad. Answered 0 once read.
#include <vector>

#include "startd/InboundStartd.h"
#include "util/String.h"

class SwitchTableFailureInboundTransaction : public InboundStartd {
public:
    SwitchTableFailureInboundTransaction(QvStream& stream, Machine* machine) : InboundStartd(stream, machine) {}
    ~SwitchTableFailureInboundTransaction() override;

    void do_command() override;

    // The longest adapter name and the most window ids taken.
    static constexpr unsigned MaxAdapterName = 256;
    static constexpr int MaxWindowIds = 4096;

    string adapter_name;
    std::vector<int> bad_wids;
};
