#include "startd/XEventCommand.h"

XEventCommand::~XEventCommand() = default;

void XEventCommand::do_command() {}
