// Test support: property values built the way a caller of the MSMQ-style calls fills them in.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/msmq/mqtypes.h"

namespace testsupport {

/// A value of type vt with every other byte zero, as a caller's memset leaves it.
inline MQPROPVARIANT Value(VARTYPE vt) {
    MQPROPVARIANT v;
    std::memset(&v, 0, sizeof v);
    v.vt = vt;
    return v;
}

/// A byte vector over the caller's bytes.
inline MQPROPVARIANT Block(uint8_t *bytes, ULONG count) {
    MQPROPVARIANT v = Value(VT_VECTOR | VT_UI1);
    v.caub.cElems = count;
    v.caub.pElems = bytes;
    return v;
}

inline MQPROPVARIANT Number(ULONG n) {
    MQPROPVARIANT v = Value(VT_UI4);
    v.ulVal = n;
    return v;
}

}  // namespace testsupport
