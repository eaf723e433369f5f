// backend/utils/ref_name.h: git's rules for a branch name (check-ref-format --branch), checked
// without starting git: not empty, not starting with "-", no "..", "@{", "//", blanks, control
// characters or any of : + ^ ~ * ? [ \, no component starting with "." or ending in ".lock",
// not ending in "/" or ".", not "@".
//
// Any thread may call it.
#pragma once

#include <string>

namespace quorvanel {

bool is_valid_branch_name(const std::string& name);

}  // namespace quorvanel
