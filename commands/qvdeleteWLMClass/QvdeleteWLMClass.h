#pragma once
// qvdeleteWLMClass CLASS: removes the node's WLM class "QUARV/CLASS" for the
// startd, which runs it as root with an ended starter's pid as CLASS and
// takes the exit code as the result: 0 deleted, else the WLM layer's
// result (that of wlm_initialize when it fails with anything but 3, already
// initialized). CLASS is a plain name: not empty, without "/" and "..";
// any other argument, or none, is a usage error (exit 1) and no path is
// formed. "-v" prints the version line.
int qvdeleteWLMClass_main(int argc, char** argv);
