// The figures' settings from the environment, and the end-to-end stamp's layout.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/run_figures.h"

namespace {

// "WMSTAMP" and a layout number: a body of plain 'a' bytes never starts with it.
const unsigned char kStampMark[8] = {'W', 'M', 'S', 'T', 'A', 'M', 'P', 1};

// An empty variable counts as unset, so a caller sees either null or at least one character. The
// pointer is what getenv returned, not a copy.
const char *Setting(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// Refusing doesn't stop the run: the lines collect here, and RunFigures::BeforeRun prints each one
// after the program's name.
void Refuse(FiguresSettings &settings, const char *name, const char *value, const char *why) {
    settings.refused.push_back(std::string(name) + "=" + value + " " + why);
}

// "1"/"0" switches; anything else is refused and leaves the default.
void ReadSwitch(FiguresSettings &settings, const char *name, bool &target) {
    const char *value = Setting(name);
    if (value == nullptr) return;
    if (std::strcmp(value, "1") == 0) {
        target = true;
    } else if (std::strcmp(value, "0") == 0) {
        target = false;
    } else {
        Refuse(settings, name, value, "is neither 1 nor 0: ignored");
    }
}

void ReadLatency(FiguresSettings &settings) {
    const char *value = Setting("WENDMARK_LATENCY");
    if (value == nullptr || std::strcmp(value, "0") == 0) return;
    if (std::strcmp(value, "1") == 0) {
        settings.latency = LatencyMode::CALL;
    } else if (std::strcmp(value, "e2e") == 0) {
        settings.latency = LatencyMode::END_TO_END;
    } else {
        Refuse(settings, "WENDMARK_LATENCY", value, "is not 1, e2e or 0: latency is not measured");
    }
}

void ReadRate(FiguresSettings &settings) {
    const char *value = Setting("WENDMARK_RATE");
    if (value == nullptr) return;
    char *end = nullptr;
    // strtod reports overflow through errno but never clears it, so a value left by an earlier
    // call would refuse a good rate.
    errno = 0;
    double rate = std::strtod(value, &end);
    // The check on *end refuses trailing text ("1000/s" stops at the slash) and text with no
    // number at all. isfinite is needed because strtod accepts "inf" and "nan".
    if (errno != 0 || *end != '\0' || !std::isfinite(rate) || rate <= 0) {
        Refuse(settings, "WENDMARK_RATE", value, "is not a positive number of messages per second: the run is not paced");
        return;
    }
    settings.rate = rate;
}

}  // namespace

FiguresSettings ReadFiguresSettings(bool stderrIsTerminal) {
    FiguresSettings settings;
    if (const char *path = Setting("WENDMARK_RESULTS")) settings.resultsPath = path;
    ReadLatency(settings);
    ReadRate(settings);
    settings.stderrIsTerminal = stderrIsTerminal;
    // Must come before ReadSwitch, which writes only on "1" or "0": the terminal gives the
    // default, and WENDMARK_PROGRESS overrides it either way.
    settings.progress = stderrIsTerminal;
    ReadSwitch(settings, "WENDMARK_PROGRESS", settings.progress);
    ReadSwitch(settings, "WENDMARK_NOTES", settings.notes);
    return settings;
}

// Writes 16 bytes, the mark and then the time, so the caller must make sure that the body is at
// least that long.
void WriteStamp(unsigned char *body, int64_t wallClockNs) {
    std::memcpy(body, kStampMark, sizeof kStampMark);
    uint64_t value = static_cast<uint64_t>(wallClockNs);
    // Lowest byte first whatever the machine's byte order, so that sender and receiver may differ:
    // 0x0102 is stored as 02 01 and six zeros.
    for (int i = 0; i < 8; ++i) body[8 + i] = static_cast<unsigned char>(value >> (8 * i));
}

bool ReadStamp(const unsigned char *body, int64_t *wallClockNs) {
    // A body without the mark leaves *wallClockNs untouched.
    if (std::memcmp(body, kStampMark, sizeof kStampMark) != 0) return false;
    uint64_t value = 0;
    // The cast comes before the shift: a byte would otherwise be promoted to int, which can't be
    // shifted by 32 or more.
    for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(body[8 + i]) << (8 * i);
    *wallClockNs = static_cast<int64_t>(value);
    return true;
}
