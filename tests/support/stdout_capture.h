// Captures what the code under test writes to standard output (stdio and descriptor 1).
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include <unistd.h>

class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        file_ = std::tmpfile();
        saved_ = dup(1);
        dup2(fileno(file_), 1);
    }
    ~StdoutCapture() { Finish(); }

    /// Restores standard output and returns everything written since construction.
    std::string Finish() {
        if (saved_ < 0) return text_;
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
        std::rewind(file_);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text_.append(buffer, n);
        std::fclose(file_);
        return text_;
    }

private:
    std::FILE *file_ = nullptr;
    int saved_ = -1;
    std::string text_;
};

/// What body writes to standard output.
inline std::string CaptureStdout(const std::function<void()> &body) {
    StdoutCapture capture;
    body();
    return capture.Finish();
}
