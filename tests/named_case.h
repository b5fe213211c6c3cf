// A row of a table of test cases, named: gtest shows the name in its
// messages (GetParam() = name), and ::testing::PrintToStringParamName()
// makes it the case's test name. A row type derives from it and is still
// written as a plain list, the name first:
//
//   struct KeysCase : NamedCase { const char *keys; bool ends; };
//   ... ::testing::Values(KeysCase{"esc", "\x1b", true}, ...),
//   ::testing::PrintToStringParamName());
#ifndef TESTS_NAMED_CASE_H
#define TESTS_NAMED_CASE_H

#include <ostream>

struct NamedCase {
    const char *name;
};

inline std::ostream &operator<<(std::ostream &os, const NamedCase &c)
{
    return os << c.name;
}

#endif
