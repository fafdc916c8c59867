// The fault guard on Windows: the body runs inside the structured exception handler of
// fault_guard_x64.S.
#include "platform/win/fault_guard.h"

extern "C" HRESULT WendmarkCallWithHandler(platform::GuardedBody body, void *context, HRESULT faultStatus);

namespace platform {

HRESULT RunGuarded(GuardedBody body, void *context, HRESULT faultStatus) {
    return WendmarkCallWithHandler(body, context, faultStatus);
}

}  // namespace platform
