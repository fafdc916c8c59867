// The MSMQ runtime (mqrt.dll) and the transaction coordinator (xolehlp.dll) on Windows: the
// system's declarations from mq.h, transact.h and xolehlp.h, as mingw-w64 installs them.
#pragma once

// The runtime's own form of the MSMQ types needs this definition in every file that reaches
// this header; the msmq_api target gives it to its users.
#ifndef WENDMARK_MSMQ_RUNTIME
#error "code that calls the MSMQ runtime links the msmq_api target (it defines WENDMARK_MSMQ_RUNTIME)"
#endif

#include "platform/msmq/mqtypes.h"

// mingw-w64's xolehlp.h declares DtcGetTransactionManager without C linkage, while the
// coordinator exports it under its plain C name.
extern "C" {
#include <xolehlp.h>
}
