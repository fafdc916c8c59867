// The MSMQ-style status of a local store failure.
#include "platform/msmq/store_failure.h"

namespace msmq_runtime {

// Maps store statuses to queue errors in one switch, with QM_NO_MEMORY and QM_FULL sharing an
// answer. QM_OK has no case and would come out as MQ_ERROR, so callers check for success first.
HRESULT StoreFailure(qm_status status) {
    switch (status) {
    case QM_NO_MEMORY:
    case QM_FULL: return MQ_ERROR_INSUFFICIENT_RESOURCES;
    case QM_NOT_FOUND: return MQ_ERROR_QUEUE_NOT_FOUND;
    case QM_BAD_NAME: return MQ_ERROR_ILLEGAL_QUEUE_PATHNAME;
    case QM_TIMEOUT: return MQ_ERROR_IO_TIMEOUT;
    case QM_CANCELLED: return MQ_ERROR_OPERATION_CANCELLED;
    case QM_INVALID: return MQ_ERROR_INVALID_PARAMETER;
    case QM_DELETED: return MQ_ERROR_QUEUE_DELETED;
    default: return MQ_ERROR;
    }
}

}  // namespace msmq_runtime
