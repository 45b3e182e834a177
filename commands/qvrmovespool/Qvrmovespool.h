#pragma once
// qvrmovespool: moves a spool's jobs to the schedd of another host.
int qvrmovespool_main(int argc, char** argv);
