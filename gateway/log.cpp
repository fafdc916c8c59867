// The gateway's log lines on standard error, each with its time stamp in UTC.
#include "gateway/log.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace gateway {

namespace {

// "2024-05-01T12:34:56.789Z ": UTC, so that lines of gateways in other time zones, and lines
// read after a change of summer time, sort and compare as they are.
int WriteUtcStamp(char *out, size_t size) {
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc = {};
    gmtime_r(&now.tv_sec, &utc);
    return std::snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ ", utc.tm_year + 1900, utc.tm_mon + 1,
                         utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, now.tv_nsec / 1000000);
}

}  // namespace

void LogLine(const char *format, ...) {
    char line[512];
    int n = WriteUtcStamp(line, sizeof line);
    n += std::snprintf(line + n, sizeof line - size_t(n), "wendmark-gateway: ");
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
