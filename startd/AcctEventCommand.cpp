#include "startd/AcctEventCommand.h"

AcctEventCommand::~AcctEventCommand() = default;

void AcctEventCommand::do_command() {}
