// Fuzz harness of the benchmark command line: any argv, for each program with the real
// queue-name classes of each driver.
//
// Input: byte 0 picks the program (mod 3) and the names (div 3, mod 3); the rest is the
// arguments, split at zero bytes. Every argument is a heap block of exactly its length and
// zero, so reading past an argument is a sanitizer report.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/bench_core.h"
#include "tests/core/names_only_driver.h"
#include "tests/fuzz/fuzz_harness.h"

namespace {

std::unique_ptr<QueueDriver> NamesDriver(int which, const BenchConfig &config) {
    switch (which) {
    case 0: return std::make_unique<NativeNamesDriver>(config);
    case 1: return std::make_unique<MqiNamesDriver>(config);
    default: return std::make_unique<RemoteNamesDriver>(config);
    }
}

// The -p printout of an accepted command line, with standard output sent nowhere.
void PrintQuietly(const ProgramTraits &program, const BenchConfig &config, QueueDriver &driver) {
    std::fflush(stdout);
    int saved = ::dup(1);
    int sink = ::open("/dev/null", O_WRONLY);
    if (saved < 0 || sink < 0) {
        if (saved >= 0) ::close(saved);
        if (sink >= 0) ::close(sink);
        return;
    }
    ::dup2(sink, 1);
    ::close(sink);
    PrintScenario(program, config, driver);
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
}

}  // namespace

int FuzzCommandLine(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static const ProgramTraits *const kPrograms[3] = {&kNativeProgram, &kMqiProgram, &kRemoteProgram};
    const ProgramTraits &program = *kPrograms[data[0] % 3];

    std::vector<std::unique_ptr<char[]>> arguments;
    auto add = [&arguments](const uint8_t *from, size_t n) {
        arguments.emplace_back(new char[n + 1]);
        if (n > 0) std::memcpy(arguments.back().get(), from, n);
        arguments.back()[n] = '\0';
    };
    static const char kName[] = "Wendmark";
    add(reinterpret_cast<const uint8_t *>(kName), sizeof(kName) - 1);
    if (size > 1) {
        const uint8_t *start = data + 1, *end = data + size;
        for (const uint8_t *p = start;; ++p) {
            if (p == end || *p == 0) {
                add(start, size_t(p - start));
                if (p == end) break;
                start = p + 1;
            }
        }
    }
    std::vector<char *> argv;
    for (auto &argument : arguments) argv.push_back(argument.get());
    argv.push_back(nullptr);

    BenchConfig config;
    std::unique_ptr<QueueDriver> driver = NamesDriver((data[0] / 3) % 3, config);
    ParseOutcome outcome = ParseCommandLine(int(argv.size() - 1), argv.data(), program, config, *driver);
    if (outcome.run) {
        // An accepted command line has its queue name, and its printout names every value.
        FUZZ_CHECK(driver->HasQueueName());
        FUZZ_CHECK(TransactionTypeName(program, config.transactionType) != nullptr);
        if (outcome.printScenario) PrintQuietly(program, config, *driver);
    }
    return 0;
}

FUZZ_ENTRY(FuzzCommandLine)
