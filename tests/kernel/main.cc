// kernel_test: the GoogleTest runner, and the nandsim options the tests
// expect ("kernel_test --nandsim-options").
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/nand.h"

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--nandsim-options") == 0) {
        kernel_nand::PrintOptions(stdout);
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
