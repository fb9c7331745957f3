// Style rules the layout would spend for ever matching. A selector with
// descendant (or general sibling) combinators is matched by trying every
// ancestor for each part in turn: "* * * ... *" over nested blocks costs
// as many tries as there are ways to pick that many ancestors. A selector
// whose tries on the page's tree could exceed kMaxSelectorTries is left
// out (a rule without selectors left goes with it); the rest of the sheet
// stays as it was written.
#pragma once
#include <QString>

namespace pellom::html {

inline constexpr double kMaxSelectorTries = 100000;

// The tries a selector with that many branching combinators may take per
// element of a tree that deep: the ways to pick up to that many ancestors.
double SelectorTries(int depth, int branchingCombinators);

// css without the selectors too costly for a tree depth deep; leftOut
// (when given) is increased by the selectors left out.
QString LimitSelectors(const QString& css, int depth, int* leftOut = nullptr);

} // namespace pellom::html
