#include "startd/RegMgrNotifyCommand.h"

RegMgrNotifyCommand::~RegMgrNotifyCommand() = default;

void RegMgrNotifyCommand::do_command() {}
