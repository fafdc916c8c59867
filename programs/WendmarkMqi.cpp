// WendmarkMqi: the benchmark core driving a queue manager through the MQI.
#include "core/bench_core.h"
#include "drivers/mqi/mqi_driver.h"

int main(int argc, char **argv) {
    BenchConfig config;
    MqiDriver driver(config);
    return BenchMain(argc, argv, kMqiProgram, config, driver);
}
