// The version and commit of the build, from the header written at build time.
#include "version/wendmark_version.h"

#include "version/wendmark_version_info.h"

const char *WendmarkVersion() { return WENDMARK_VERSION; }

const char *WendmarkCommit() { return WENDMARK_COMMIT; }

std::string WendmarkVersionLine(const char *program) {
    std::string line = std::string(program) + " (Wendmark) " + WendmarkVersion();
    if (WendmarkCommit()[0] != '\0') line += std::string(" commit ") + WendmarkCommit();
    return line;
}
