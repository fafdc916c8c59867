// The gateway's table of connections: slots for logged-on clients, a pool for the others.
#include "gateway/connections.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include "gateway/gateway.h"

namespace gateway {

namespace {

// A waiting connection is idle when nothing it sent lies unread: a client that has just sent
// its logon, before its session has read it, is not.
bool NothingUnread(int fd) {
    // A failed ioctl counts as not idle, so a connection whose state can't be read is never picked
    // for eviction.
    int unread = 0;
    return ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
}

}  // namespace

bool ConnectionTable::Admit(uint64_t id, int fd, uint64_t *evicted) {
    std::lock_guard<std::mutex> lock(mutex_);
    *evicted = 0;
    // Evicted and checking entries count here until Remove: 500 logged on, 200 waiting and 68
    // evicted make 768, so a newcomer is refused although the pool has room.
    if (entries_.size() >= size_t(kMaxConnections) + kMaxWaitingForLogon) return false;
    if (waiting_ >= kMaxWaitingForLogon && !EvictOldestIdle(evicted)) return false;
    // The id must be new and higher than earlier ones: reusing a live id would count it twice, and
    // eviction takes the lowest id as the oldest.
    entries_[id] = Entry{fd, Phase::WAITING};
    ++waiting_;
    return true;
}

// Needs mutex_ held, as does SetPhase.
bool ConnectionTable::EvictOldestIdle(uint64_t *evicted) {
    for (auto &kv : entries_) {
        Entry &entry = kv.second;
        if (entry.phase != Phase::WAITING || !NothingUnread(entry.fd)) continue;
        ::shutdown(entry.fd, SHUT_RDWR);
        // The entry stays in the map until its session calls Remove, but leaves waiting_ now: 256
        // drops to 255 and the newcomer makes it 256 again.
        SetPhase(entry, Phase::EVICTED);
        *evicted = kv.first;
        return true;
    }
    return false;
}

// Keeps waiting_ and loggedOn_ equal to the entries in those phases; CHECKING and EVICTED are in
// neither count.
void ConnectionTable::SetPhase(Entry &entry, Phase phase) {
    if (entry.phase == Phase::WAITING) --waiting_;
    if (entry.phase == Phase::LOGGED_ON) --loggedOn_;
    entry.phase = phase;
    if (phase == Phase::WAITING) ++waiting_;
    if (phase == Phase::LOGGED_ON) ++loggedOn_;
}

bool ConnectionTable::LogonArrived(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(id);
    if (found == entries_.end() || found->second.phase == Phase::EVICTED) return false;
    // A repeated call leaves a logged-on client in its slot.
    if (found->second.phase == Phase::WAITING) SetPhase(found->second, Phase::CHECKING);
    return true;
}

bool ConnectionTable::LoggedOn(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(id);
    if (found == entries_.end() || found->second.phase == Phase::EVICTED) return false;
    if (found->second.phase == Phase::LOGGED_ON) return true;
    // Connections being checked hold no slot, so the limit is decided here; a refused one keeps
    // its phase until Remove.
    if (loggedOn_ >= size_t(kMaxConnections)) return false;
    SetPhase(found->second, Phase::LOGGED_ON);
    return true;
}

bool ConnectionTable::Evicted(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(id);
    return found != entries_.end() && found->second.phase == Phase::EVICTED;
}

void ConnectionTable::Remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(id);
    if (found == entries_.end()) return;
    SetPhase(found->second, Phase::EVICTED);  // leaves both counts
    entries_.erase(found);
    if (entries_.empty()) empty_.notify_all();
}

void ConnectionTable::ShutdownAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Entries and phases stay as they are; the sessions' own Remove calls empty the table.
    for (auto &kv : entries_) ::shutdown(kv.second.fd, SHUT_RDWR);
}

bool ConnectionTable::WaitEmpty(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait releases the mutex, so Remove can get in; an empty table returns true at once.
    return empty_.wait_for(lock, limit, [this] { return entries_.empty(); });
}

size_t ConnectionTable::loggedOn() {
    std::lock_guard<std::mutex> lock(mutex_);
    return loggedOn_;
}

size_t ConnectionTable::waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
}

}  // namespace gateway
