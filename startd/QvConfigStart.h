#pragma once
// The startd's configuration object.
#include "config/QvConfig.h"

class QvConfigStart : public QvConfig {
public:
    QvConfigStart() : QvConfig("startd") {}
    ~QvConfigStart() override;

    // 1 while no newer configuration has been read.
    int isUptoDate() override { return isCurrent() ? 1 : 0; }
};
