#pragma once
// qvracctmrg: gathers the schedds' history files into one global history
// file.
int qvracctmrg_main(int argc, char** argv);
