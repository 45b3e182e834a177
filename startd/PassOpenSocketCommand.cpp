#include "startd/PassOpenSocketCommand.h"

PassOpenSocketCommand::~PassOpenSocketCommand() = default;

void PassOpenSocketCommand::do_command() {}
