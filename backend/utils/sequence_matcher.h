// backend/utils/sequence_matcher.h: the similarity ratio of two sequences, computed the way
// Python's difflib.SequenceMatcher(None, a, b).ratio() computes it, so that thresholds tuned
// on that ratio hold here.
//
// The ratio is 2 * M / (len(a) + len(b)), 1.0 when both are empty, where M is the number of
// elements in the matching blocks found by the Ratcliff/Obershelp method: take the longest
// matching block of the two ranges (the earliest in `a`, then in `b`, among the longest), then
// do the same to the left and right of it. As difflib does by default (autojunk), when `b` has
// 200 elements or more, an element occurring in `b` more than len(b) / 100 + 1 times seeds no
// block (a block may still grow over it at its ends). Texts compare code point by code point.
//
// Threads: any thread (no shared state).
#pragma once

#include <string_view>

namespace quorvanel {

double sequence_ratio(std::u32string_view a, std::u32string_view b);
// The same on the code points of two UTF-8 texts (bytes that start no valid sequence count as
// U+FFFD).
double sequence_ratio(std::string_view a, std::string_view b);

}  // namespace quorvanel
