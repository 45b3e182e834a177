#pragma once
// Whether the directory a file would be made in is there: 0 when the parent
// directory of name ("." for a name without "/", "/" for a name directly
// under the root) exists and is a directory, otherwise the errno of the
// failed look-up (ENOTDIR when it is something else). mode is the mode the
// caller means to open the file with; the look-up does not depend on it.
int checkParentDirectory(const char* name, int mode);
