#include "startd/JobPreemptCommand.h"

JobPreemptCommand::~JobPreemptCommand() = default;

void JobPreemptCommand::do_command() {}
