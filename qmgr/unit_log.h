// The unit log's sweep at the store's open (unit_log.cpp). Internal to qmgr.
#pragma once

#include "qmgr/qmgr.h"

namespace qmgr {

/// At the store's open: removes the records of dead holders once their units need them no more.
/// A record names its unit's queues; each is settled first as the next get there would settle
/// it (its ring, its file and its overflow), so that no entry of the unit is left to decide by
/// the record. A record whose queues could not all be settled stays for a later open.
void SweepUnitLog(qm_store *s);

}  // namespace qmgr
