#pragma once
// Rewriting a small administrative file in one step: the new text goes to a
// temporary beside the file, which is then renamed over it, so a crash
// leaves either the old file or the new one, never a truncated one. A link
// planted at the path is neither followed nor replaced.
#include <sys/stat.h>

#include <string>

namespace FileReplace {

// Reads a plain file whole without following a link: 0 with its text (and
// its stat when st is given), 1 when there is no file, -1 otherwise (errno:
// ELOOP for a link, EINVAL for anything else that is not a plain file).
int read(const char* file, std::string& text, struct stat* st = nullptr);

// Replaces the file's text. The temporary is created O_CREAT|O_EXCL|
// O_NOFOLLOW with the old file's owner and mode (mode_if_new when there was
// no file), written, synced and renamed over the path. 0, or -1 with errno
// and the file as it was.
int write(const char* file, const std::string& text, mode_t mode_if_new = 0644);

}  // namespace FileReplace
