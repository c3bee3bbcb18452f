#pragma once

#include "preload.h"

#include <QCoreApplication>
#include <QTest>

#include <cstdio>
#include <unistd.h>

namespace vk35r::emulated {

// Exit status that CTest counts as a skip.
inline constexpr int kSkipped = 77;

// main() of a Qt test that talks to emulated devices: the test runs in a process re-executed
// under umockdev's preload, with an application object of type `App`.
template <class Test, class App = QCoreApplication> int run_emulated_test(int argc, char** argv) {
    if (!run_under_preload(argv)) {
        std::fprintf(stderr, "SKIP: umockdev's preload library cannot be loaded\n");
        return kSkipped;
    }
    App app(argc, argv);
    Test test;
    return QTest::qExec(&test, argc, argv);
}

// main() of a Qt test of the built executable, which it runs under the launcher: the launcher
// loads umockdev's preload library, found at `preload`, into itself and the tool.
template <class Test> int run_executable_test(int argc, char** argv, const char* preload) {
    if (access(preload, R_OK) != 0) {
        std::fprintf(stderr, "SKIP: umockdev's preload library cannot be loaded\n");
        return kSkipped;
    }
    Test test;
    return QTest::qExec(&test, argc, argv);
}

} // namespace vk35r::emulated
