// The MSMQ-style status of a local store failure, shared by the queue calls and the
// transaction coordinator.
#pragma once

#include "platform/msmq/msmq.h"
#include "qmgr/qmgr.h"

namespace msmq_runtime {

/// The status a call returns for a store failure; MQ_ERROR for one without a closer match.
HRESULT StoreFailure(qm_status status);

}  // namespace msmq_runtime
