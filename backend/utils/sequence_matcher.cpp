#include "backend/utils/sequence_matcher.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

struct SeqBlock {
  size_t i = 0, j = 0, size = 0;
};

class RatcliffMatcher {
 public:
  RatcliffMatcher(std::u32string_view a, std::u32string_view b) : a_(a), b_(b), j2len_(b.size() + 1, 0),
                                                                  next_j2len_(b.size() + 1, 0) {
    for (size_t j = 0; j < b_.size(); ++j) b2j_[b_[j]].push_back(j);
    if (b_.size() >= 200) {
      const size_t ntest = b_.size() / 100 + 1;
      for (auto it = b2j_.begin(); it != b2j_.end();) {
        if (it->second.size() > ntest) it = b2j_.erase(it);
        else ++it;
      }
    }
  }

  size_t matched_elements() {
    size_t total = 0;
    struct Range {
      size_t alo, ahi, blo, bhi;
    };
    std::vector<Range> todo{{0, a_.size(), 0, b_.size()}};
    while (!todo.empty()) {
      Range r = todo.back();
      todo.pop_back();
      SeqBlock m = longest_match(r.alo, r.ahi, r.blo, r.bhi);
      if (m.size == 0) continue;
      total += m.size;
      if (r.alo < m.i && r.blo < m.j) todo.push_back({r.alo, m.i, r.blo, m.j});
      if (m.i + m.size < r.ahi && m.j + m.size < r.bhi) todo.push_back({m.i + m.size, r.ahi, m.j + m.size, r.bhi});
    }
    return total;
  }

 private:
  // difflib's find_longest_match without junk: the longest block seeded by elements of b2j,
  // then grown over equal elements on both ends.
  SeqBlock longest_match(size_t alo, size_t ahi, size_t blo, size_t bhi) {
    size_t besti = alo, bestj = blo, bestsize = 0;
    // j2len_[j + 1] holds the length of the block ending at a[i - 1], b[j] (0 when none).
    std::vector<size_t> touched, next_touched;
    for (size_t i = alo; i < ahi; ++i) {
      next_touched.clear();
      auto found = b2j_.find(a_[i]);
      if (found != b2j_.end()) {
        for (size_t j : found->second) {
          if (j < blo) continue;
          if (j >= bhi) break;
          size_t k = j2len_[j] + 1;  // the block ending at a[i - 1], b[j - 1], plus one
          next_j2len_[j + 1] = k;
          next_touched.push_back(j + 1);
          if (k > bestsize) {
            besti = i + 1 - k;
            bestj = j + 1 - k;
            bestsize = k;
          }
        }
      }
      for (size_t t : touched) j2len_[t] = 0;
      for (size_t t : next_touched) {
        j2len_[t] = next_j2len_[t];
        next_j2len_[t] = 0;
      }
      touched.swap(next_touched);
    }
    for (size_t t : touched) j2len_[t] = 0;
    while (besti > alo && bestj > blo && a_[besti - 1] == b_[bestj - 1]) {
      --besti;
      --bestj;
      ++bestsize;
    }
    while (besti + bestsize < ahi && bestj + bestsize < bhi && a_[besti + bestsize] == b_[bestj + bestsize])
      ++bestsize;
    return {besti, bestj, bestsize};
  }

  std::u32string_view a_, b_;
  std::unordered_map<char32_t, std::vector<size_t>> b2j_;
  std::vector<size_t> j2len_, next_j2len_;
};

}  // namespace

double sequence_ratio(std::u32string_view a, std::u32string_view b) {
  const size_t length = a.size() + b.size();
  if (length == 0) return 1.0;
  RatcliffMatcher matcher(a, b);
  return 2.0 * static_cast<double>(matcher.matched_elements()) / static_cast<double>(length);
}

double sequence_ratio(std::string_view a, std::string_view b) {
  std::u32string ca = utf8_decode(a), cb = utf8_decode(b);
  return sequence_ratio(std::u32string_view(ca), std::u32string_view(cb));
}

}  // namespace quorvanel
