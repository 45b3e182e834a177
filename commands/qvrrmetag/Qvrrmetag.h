#pragma once
// qvrrmetag: removes energy policy tags of one user by tag name, job, date
// of last use, or all of them. The resource manager decides whose tags the
// sender may remove; the checks here only spare the round trip.
int qvrrmetag_main(int argc, char** argv);
