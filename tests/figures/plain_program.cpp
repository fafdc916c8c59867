// A program run the way it ran before the figures existed: the same entry steps (PrepareRun),
// core and driver, but RunBenchmark without figures, so no results file, latency, pacing, progress or
// notes. Built once per program (PLAIN_NATIVE, PLAIN_MQI, PLAIN_REMOTE) for the test that
// compares what the two print.
#include "core/bench_core.h"
#if defined(PLAIN_NATIVE)
#include "drivers/native/native_driver.h"
using Driver = NativeDriver;
#define PROGRAM kNativeProgram
#elif defined(PLAIN_MQI)
#include "drivers/mqi/mqi_driver.h"
using Driver = MqiDriver;
#define PROGRAM kMqiProgram
#else
#include "drivers/remote/remote_driver.h"
using Driver = RemoteDriver;
#define PROGRAM kRemoteProgram
#endif

int main(int argc, char **argv) {
    BenchConfig config;
    Driver driver(config);
    PrepareRun(argc, argv, PROGRAM, config, driver);
    ExitProcess(static_cast<unsigned int>(RunBenchmark(config, driver)));
}
