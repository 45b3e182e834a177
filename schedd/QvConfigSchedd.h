#pragma once
// The schedd's configuration object.
#include "config/QvConfig.h"

class QvConfigSchedd : public QvConfig {
public:
    QvConfigSchedd() : QvConfig("schedd") {}
    ~QvConfigSchedd() override;
};
