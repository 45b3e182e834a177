#pragma once
// The name of a command number for messages: its enumerator in AllCommands,
// or "UNKNOWN_COMMAND" for a number without one.
const char* transaction_name(int command);
