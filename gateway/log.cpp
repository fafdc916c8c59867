// The gateway's log lines on standard error.
#include "gateway/log.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace gateway {

void LogLine(const char *format, ...) {
    char line[512];
    int n = std::snprintf(line, sizeof line, "wendmark-gateway: ");
    va_list args;
    va_start(args, format);
    int m = std::vsnprintf(line + n, sizeof line - size_t(n) - 1, format, args);
    va_end(args);
    size_t length = size_t(n) + std::min(size_t(m < 0 ? 0 : m), sizeof line - size_t(n) - 2);
    line[length++] = '\n';
    ssize_t written = ::write(2, line, length);
    (void)written;
}

std::string Printable(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size() && i < 64; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        out += (c >= 0x20 && c < 0x7F) ? char(c) : '?';
    }
    if (text.size() > 64) out += "...";
    return out;
}

}  // namespace gateway
