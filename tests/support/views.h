#pragma once
// Checks on the views a parser returns, shared by the parsers' tests and
// fuzzers: that a view lies inside its input, and that two results of two
// copies of one input point at the same bytes.

#include <string_view>
#include <vector>

#include "http/wire/header_field.h"

namespace views {

// True iff `view` lies inside `in` (an empty view may lie anywhere).
inline bool Inside(std::string_view view, std::string_view in) {
  return view.empty() || (view.data() >= in.data() && view.data() + view.size() <= in.data() + in.size());
}

// The views of `a` point into `inA`, those of `b` into `inB`: true iff both
// have the same offset and length there.
inline bool SameView(std::string_view a, std::string_view inA, std::string_view b, std::string_view inB) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return a.data() - inA.data() == b.data() - inB.data();
}

// The same for two lists of fields: as many, each name and value SameView.
inline bool SameFields(const std::vector<http::HeaderField>& a, std::string_view inA,
                       const std::vector<http::HeaderField>& b, std::string_view inB) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!SameView(a[i].name, inA, b[i].name, inB) || !SameView(a[i].value, inA, b[i].value, inB)) return false;
  }
  return true;
}

}  // namespace views
