#pragma once
// qvrctl: the daemon control command.
int qvrctl_main(int argc, char** argv);
