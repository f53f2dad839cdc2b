// Entry of every end-to-end test binary: isolation first, before GoogleTest or any thread starts.

#include <gtest/gtest.h>

#include "e2e/harness.hpp"

int main(int argc, char** argv) {
    zelp::e2e::enter_private_network_namespace();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
