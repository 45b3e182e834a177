#include "startd/WlmStatCommand.h"

WlmStatCommand::~WlmStatCommand() = default;

void WlmStatCommand::do_command() {}
