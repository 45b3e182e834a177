#pragma once
// The startd's configuration object.
#include "config/QvConfig.h"

class QvConfigStart : public QvConfig {
public:
    QvConfigStart() : QvConfig("startd") {}
    ~QvConfigStart() override;
};
