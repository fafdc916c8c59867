// WendmarkNative: the benchmark core driving the MSMQ-style runtime and its transaction coordinator.
#include "core/bench_core.h"
#include "drivers/native/native_driver.h"

int main(int argc, char **argv) {
    BenchConfig config;
    NativeDriver driver(config);
    return BenchMain(argc, argv, kNativeProgram, config, driver);
}
