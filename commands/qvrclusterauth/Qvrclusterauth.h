#pragma once
// qvrclusterauth: creates the cluster's keys.
int qvrclusterauth_main(int argc, char** argv);
