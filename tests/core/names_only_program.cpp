// The real entry over a names-only driver, built once per program (NAMES_PROGRAM_NATIVE,
// _MQI or _REMOTE), for the tests that check printed text and exit status from outside.
#include "core/bench_core.h"
#include "tests/core/names_only_driver.h"

int main(int argc, char **argv) {
    BenchConfig config;
#if defined(NAMES_PROGRAM_NATIVE)
    NativeNamesDriver driver(config);
    return BenchMain(argc, argv, kNativeProgram, config, driver);
#elif defined(NAMES_PROGRAM_MQI)
    MqiNamesDriver driver(config);
    return BenchMain(argc, argv, kMqiProgram, config, driver);
#else
    RemoteNamesDriver driver(config);
    return BenchMain(argc, argv, kRemoteProgram, config, driver);
#endif
}
