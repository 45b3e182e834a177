#include "startd/RESDnotifyCommand.h"

RESDnotifyCommand::~RESDnotifyCommand() = default;

void RESDnotifyCommand::do_command() {}
