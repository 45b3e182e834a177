#include "startd/CMnotifyCommand.h"

CMnotifyCommand::~CMnotifyCommand() = default;

void CMnotifyCommand::do_command() {}
