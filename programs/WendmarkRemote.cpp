// WendmarkRemote: the benchmark core driving a gateway server through the Remote queue client.
#include "core/bench_core.h"
#include "drivers/remote/remote_driver.h"

int main(int argc, char **argv) {
    BenchConfig config;
    RemoteDriver driver(config);
    return BenchMain(argc, argv, kRemoteProgram, config, driver);
}
