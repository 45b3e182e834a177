#include "startd/StepLimitCommand.h"

StepLimitCommand::~StepLimitCommand() = default;

void StepLimitCommand::do_command() {}
