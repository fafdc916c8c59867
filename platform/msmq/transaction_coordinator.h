// The transaction argument of the runtime's queue calls, as the coordinator (msmq.h:
// MQBeginTransaction, DtcGetTransactionManager) hands transactions out.
#pragma once

#include "platform/msmq/msmq.h"
#include "qmgr/qmgr.h"

namespace msmq_runtime {

/// The store unit that a transaction argument stands for: null for none and for a
/// single-message transaction (one put or get is atomic in the store by itself).
/// MQ_ERROR_TRANSACTION_USAGE for a small value that is no transaction or one that has
/// ended, MQ_ERROR_TRANSACTION_ENLIST for a transaction not made here.
HRESULT ResolveTransaction(ITransaction *transaction, qm_unit **unit);

}  // namespace msmq_runtime
