// Tests that need fixed ports (80, 443) run in a private network namespace
// where nothing else listens. A namespace belongs to the thread that makes
// it, so the test program re-runs itself in a fresh child at its very start:
//
//   int main(int argc, char** argv) { return vmk_peers::RunTestsInOwnNetwork(argc, argv); }
//
// and each such test begins with VMK_REQUIRE_OWN_NETWORK(), which skips it
// with the reason when the namespace could not be made (not root, no
// namespaces here).
#pragma once
#include <gtest/gtest.h>

#include <string>

namespace vmk_peers {

// Runs the GoogleTest cases, inside a new network namespace with loopback up
// when that can be made, else in this process; the tests' result.
int RunTestsInOwnNetwork(int argc, char** argv);
bool InOwnNetwork();
// Why the tests do not run in their own namespace ("" when they do).
std::string OwnNetworkUnavailable();

}  // namespace vmk_peers

#define VMK_REQUIRE_OWN_NETWORK()                                                            \
  do {                                                                                       \
    if (!::vmk_peers::InOwnNetwork()) GTEST_SKIP() << ::vmk_peers::OwnNetworkUnavailable(); \
  } while (0)
