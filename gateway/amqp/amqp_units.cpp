// A unit's own calls: its end goes to its session, or, once the session is gone, ends nothing.
#include "gateway/amqp/amqp_units.h"

#include "gateway/amqp/amqp_session.h"

namespace gateway::amqp {

ULONG AmqpUnit::Release() {
    if (--refs_ > 0) return refs_;
    if (session_ == nullptr) {
        delete this;
        return 0;
    }
    if (!ended_) session_->AbortUnit(this);
    session_->Recycle(this);
    return 0;
}

HRESULT AmqpUnit::Commit(BOOL retaining, DWORD, DWORD) {
    if (ended_) return XACT_E_NOTRANSACTION;
    if (retaining) return XACT_E_CANTRETAIN;
    if (session_ == nullptr) return XACT_E_COMMITFAILED;
    return session_->CommitUnit(this);
}

HRESULT AmqpUnit::Abort(void *, BOOL, BOOL) {
    if (ended_) return XACT_E_NOTRANSACTION;
    if (session_ == nullptr) {
        ended_ = true;
        return S_OK;
    }
    return session_->AbortUnit(this);
}

void AmqpUnit::Restart(uint64_t epoch, bool take) {
    epoch_ = epoch;
    take_ = take;
    refs_ = 1;
    ended_ = false;
    channel_ = -1;
    queue_.clear();
    taken_.clear();
}

}  // namespace gateway::amqp
