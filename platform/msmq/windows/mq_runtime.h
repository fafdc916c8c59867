// The MSMQ runtime's own declarations on Windows (mq.h with the COM and transaction headers
// it needs), and the few names of ours that the callers share with the other form of
// platform/msmq/mqtypes.h.
#pragma once

#include <objbase.h>
#include <transact.h>
#include <mq.h>

#include <cstdint>

#include "platform/win/win.h"

typedef HRESULT MqStatus;  // 0 success; 0xC00E.... failures; 0x400E.... information
