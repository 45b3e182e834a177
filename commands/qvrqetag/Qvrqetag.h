#pragma once
// qvrqetag: lists energy policy tags by user, job or step and tag name.
//
// A tag word [user.]tag_name is split at its first "."; SplitTagWord is
// shared with qvrrmetag.
#include <string>

int qvrqetag_main(int argc, char** argv);

namespace Etag {
// The tag word's user part (empty without a ".") and name. False when a
// "." leaves either part empty.
bool SplitTagWord(const std::string& word, std::string& user, std::string& name);
}  // namespace Etag
