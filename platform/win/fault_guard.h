// The fault guard: runs a call's body so that a fault inside it becomes a status instead of
// ending the process or escaping to the caller (the Extension property buffer runs each of its
// calls under it).
//
// What counts as a fault: any C++ exception thrown in the body, on both sides; on Windows also
// every structured exception raised in it (an access violation, a misaligned access, a stack
// overflow, ...), as a __try block with a filter that handles every exception would take it.
// Linux has no such safe recovery from a bad memory access, so there a fault is a C++
// exception only (a failed allocation that throws, for one); no signal is handled.
//
// A fault skips the rest of the body, and the destructors of its objects are not run reliably
// (only those of frames that were inside a call when it came): a guarded body should hold
// plain data only. Guards may nest, and every thread has its own.
#pragma once

#include "platform/win/win.h"

namespace platform {

/// A body's entry: takes the body's context and returns its status.
typedef HRESULT (*GuardedBody)(void *context);

/// Runs body(context) under the guard. Returns the body's status, or faultStatus when the
/// body faulted.
HRESULT RunGuarded(GuardedBody body, void *context, HRESULT faultStatus);

/// Runs a callable (a lambda returning HRESULT) under the guard.
template <typename Body>
HRESULT Guarded(Body &body, HRESULT faultStatus) {
    struct Call {
        Body &body;
        HRESULT faultStatus;
        static HRESULT Run(void *context) {
            Call &call = *static_cast<Call *>(context);
            try {
                return call.body();
            } catch (...) {
                return call.faultStatus;
            }
        }
    };
    Call call{body, faultStatus};
    return RunGuarded(&Call::Run, &call, faultStatus);
}

}  // namespace platform
