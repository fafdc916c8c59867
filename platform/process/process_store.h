// The store of this process, shared by the local MSMQ-style runtime and the MQI library.
//
// A process opens its store directory once (the store's files must not be opened twice by
// one process), on the first call of either library that needs it, from WENDMARK_QM_DIR or
// the store's default directory. Later calls get the same store without a lock.
#pragma once

#include "qmgr/qmgr.h"

namespace platform {

/// The process's store, opening it on first use. Null when it cannot be opened; *status
/// (when given) then holds the store's status, and the next call tries again.
/// Thread-safe.
qm_store *ProcessStore(qm_status *status = nullptr);

}  // namespace platform
