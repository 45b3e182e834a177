#pragma once
// The checkpoint product's tag: a file ".zelmar_ckpt_tag" in the checkpoint
// directory holding the digit of the subdirectory ("ckpt_<digit>") of the
// last good checkpoint. The next checkpoint goes into the other one.
#include <string>

inline constexpr const char* ZelmarCkptTagFile = ".zelmar_ckpt_tag";

// The tag's digit, or -1 when the file is absent, is not a plain file
// (a link is not followed), or holds anything but one digit and an optional
// newline. The directory is the user's: callers that run as root read it
// from a child that runs as the user.
int getZelmarCkptTag(const char* dir);

// The digit of the next checkpoint's subdirectory: 1 after 0, else 0.
inline int nextZelmarCkptDigit(int tag) { return tag == 0 ? 1 : 0; }

// dir + "/ckpt_" + the next digit.
std::string nextZelmarCkptSubdir(const std::string& dir);
