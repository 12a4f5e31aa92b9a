// Shared helpers of the test suite.
#ifndef MOXSM_TEST_SUPPORT_H
#define MOXSM_TEST_SUPPORT_H

#include <string>

namespace moxsm_test {
// This test process's prefix of named objects ("moxsmtest<pid>_"), also seen by its children.
const std::string& NamePrefix();
}  // namespace moxsm_test

#endif
