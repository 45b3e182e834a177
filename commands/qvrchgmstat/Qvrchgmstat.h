#pragma once
// qvrchgmstat: suspends or resumes compute nodes through the resource
// manager.
int qvrchgmstat_main(int argc, char** argv);
