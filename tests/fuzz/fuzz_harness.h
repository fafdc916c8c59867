// Entry points of the decoder fuzz harnesses, shared by the libFuzzer targets and the replay test.
//
// Each harness takes one input of any bytes, feeds it to one decoder that faces outside
// input, and checks what the decoder promises about that input. A broken promise aborts
// (FUZZ_CHECK), so libFuzzer records the input and the replay test fails on it; memory
// faults are left to the sanitizers. Every harness returns 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

/// The gateway's frame stream: a client's bytes, fed whole and in the cuts the first byte
/// chooses.
int FuzzFrameStream(const uint8_t *data, size_t size);
/// The gateway's request reader, fed one frame from a client.
int FuzzWireRequest(const uint8_t *data, size_t size);
/// A gateway connection: the stream a logged-on client sends, served by a real session.
int FuzzGatewaySession(const uint8_t *data, size_t size);
/// The client's reply decoder: the first bytes choose a request record and its buffer sizes,
/// the rest is the reply frame.
int FuzzMsgUnpack(const uint8_t *data, size_t size);
/// The property buffer: opened on the bytes, then walked in every mode.
int FuzzExtensionBuffer(const uint8_t *data, size_t size);
/// The benchmark command line: the first byte chooses the program and its names, the rest
/// is argv split at zero bytes.
int FuzzCommandLine(const uint8_t *data, size_t size);

#define FUZZ_CHECK(condition)                                                                    \
    do {                                                                                         \
        if (!(condition)) {                                                                      \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);   \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)

// Each harness source defines its libFuzzer entry when built as a fuzz target.
#ifdef WENDMARK_FUZZ_TARGET
#define FUZZ_ENTRY(function)                                                                     \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return function(data, size); }
#else
#define FUZZ_ENTRY(function)
#endif
