#include "startd/KillJobCommand.h"

KillJobCommand::~KillJobCommand() = default;

void KillJobCommand::do_command() {}
