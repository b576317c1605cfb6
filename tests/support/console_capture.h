#pragma once

#include <gtest/gtest.h>

#include <string>

// What a piece of code wrote to standard output and standard error, captured at the file descriptors so
// that lines written with write(2) are seen too.
struct Console {
    std::string out;
    std::string err;
};

template <class F>
Console capture_console(F action) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    action();
    Console console;
    console.out = testing::internal::GetCapturedStdout();
    console.err = testing::internal::GetCapturedStderr();
    return console;
}
