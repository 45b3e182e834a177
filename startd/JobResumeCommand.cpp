#include "startd/JobResumeCommand.h"

JobResumeCommand::~JobResumeCommand() = default;

void JobResumeCommand::do_command() {}
