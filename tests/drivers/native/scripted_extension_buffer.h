// A scripted stand-in for the Extension property buffer, for the native driver's failures of
// calls that the real library never fails on a sync message (EPAdd, EPGetBuffer, EPGet of a
// record it has just found). Each call returns its scripted status; EPClose is logged to
// standard error ("ep close") in the same stream as the recording runtime's calls.
#pragma once

#include "platform/msmq/mqtypes.h"

namespace scriptedep {

struct Script {
    HRESULT open = MQ_OK;
    HRESULT add = MQ_OK;
    HRESULT getBuffer = MQ_OK;
    HRESULT getCurrent = MQ_OK;  // EPGet(EP_GET_CURRENT); EP_GET_NEXT finds one record
};

/// The statuses the calls give; Reset() before each test.
Script &script();
void Reset();

}  // namespace scriptedep
