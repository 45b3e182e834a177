#pragma once
// A migration order as the startd of an arrival node reads it.
#include "api/common/MigrateParms.h"

class StartdMigrateParms : public MigrateParms {
public:
    StartdMigrateParms() = default;
    ~StartdMigrateParms() override;

    // Tells the schedd that ordered the migration (the requesting machine)
    // that this node cannot take part: MIGRATE_END, MIGRATE_FAILED and the
    // message. Nothing is sent when that machine is unknown.
    void sendStartError(const string& message);

    string _primary_machine;
};
