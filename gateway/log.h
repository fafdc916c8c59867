// The gateway's log: one line per event on standard error, and outside text made safe to log.
#pragma once

#include <string>

namespace gateway {

/// One line on standard error: its time in UTC to the millisecond ("2024-05-01T12:34:56.789Z"),
/// a blank, "wendmark-gateway: " and the formatted text, written with a single write so that
/// lines of threads never mix. Cut at 512 bytes.
void LogLine(const char *format, ...) __attribute__((format(printf, 1, 2)));

/// Text from outside made safe to log: control and non-ASCII bytes become '?', cut at 64.
std::string Printable(const std::string &text);

}  // namespace gateway
