#pragma once
// The configurator's machine record: a machine of the configuration that
// also carries the configuration strings read for it. Every machine the
// configurator's configuration makes is one of these (config() installs the
// factory).
#include "config/ConfigStringContainer.h"
#include "config/QvMachine.h"

class QvCfgMachine : public QvMachine {
public:
    explicit QvCfgMachine(const char* name);
    ~QvCfgMachine() override;

    // The machine factory installed by the configurator.
    static QvMachine* allocateQvCfgMachine(const char* name);

    ConfigStringContainer& strings() { return strings_; }

private:
    ConfigStringContainer strings_;
};
