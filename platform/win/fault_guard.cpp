// The fault guard over POSIX: Guarded's own try block catches C++ exceptions, which are the
// only faults a Linux process can recover from safely.
#include "platform/win/fault_guard.h"

namespace platform {

HRESULT RunGuarded(GuardedBody body, void *context, HRESULT) { return body(context); }

}  // namespace platform
