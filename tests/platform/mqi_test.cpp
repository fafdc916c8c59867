// The MQI library on a real store: connections, objects, put and get, truncation, syncpoint.
#include <chrono>
#include <thread>

#include "platform/mqi/mqi.h"
#include "tests/platform/store_env.h"

namespace platformtest {
namespace {

// Drives the MQI calls against this process's own store and checks completion codes, reasons,
// returned data and handles. Small wrappers fill default structures and hand back both codes,
// while the fixture gives its tests a new queue and one connection holding an output and an input
// handle. Messages go in through one handle and out through the other, and a second connection
// joins where visibility between connections matters. Queue depth is read straight from the store,
// so it checks what a call left behind without going through the MQI. Codes start at -5, which no
// expectation matches, so a call that sets nothing fails its check.
struct Result {
    MQLONG cc = -5, rc = -5;
};

MQHCONN Connect(const char *qmgr) {
    MQHCONN hConn = 0;
    Result r;
    char name[49] = {};
    // Copies at most 48 characters into 49 zeroed bytes, so the last byte stays zero and even a
    // name of full length is terminated.
    strncpy(name, qmgr, 48);
    MQCONN(name, &hConn, &r.cc, &r.rc);
    // This has to be an EXPECT: ASSERT returns without a value and does not compile in a function
    // that returns a handle. After a failure the handle is still returned and the caller goes on.
    EXPECT_EQ(r.cc, MQCC_OK);
    return hConn;
}

// An empty qmgr leaves the queue manager field all zeros, which the tests use to mean the
// connected queue manager.
Result Open(MQHCONN hConn, const std::string &qmgr, const std::string &queue, MQLONG options, MQHOBJ *hObj) {
    MQOD od = MQOD_DEFAULT;
    SetName(od.ObjectName, queue);
    SetName(od.ObjectQMgrName, qmgr);
    Result r;
    MQOPEN(hConn, &od, options, hObj, &r.cc, &r.rc);
    return r;
}

// MQPUT writes the assigned MsgId into the local descriptor, so mdOut is filled after the call,
// and also when the put failed.
Result Put(MQHCONN hConn, MQHOBJ hObj, const std::string &body, MQLONG pmoOptions = MQPMO_NO_SYNCPOINT,
           MQMD *mdOut = nullptr) {
    MQMD md = MQMD_DEFAULT;
    MQPMO pmo = MQPMO_DEFAULT;
    pmo.Options = pmoOptions;
    std::string copy = body;
    Result r;
    MQPUT(hConn, hObj, &md, &pmo, static_cast<MQLONG>(copy.size()), copy.data(), &r.cc, &r.rc);
    if (mdOut != nullptr) *mdOut = md;
    return r;
}

// dataLength starts at -1, below any real length, so a get that reported no length can be told
// from one that found an empty message.
struct Got {
    Result r;
    std::string body;
    MQLONG dataLength = -1;
    MQMD md = MQMD_DEFAULT;
};

Got Get(MQHCONN hConn, MQHOBJ hObj, MQLONG gmoOptions, MQLONG waitMs = 0, MQLONG room = 256) {
    Got got;
    MQGMO gmo = MQGMO_DEFAULT;
    gmo.Options = gmoOptions;
    gmo.WaitInterval = waitMs;
    // The spare byte keeps the vector from being empty, so data() points at real storage even for
    // a room of 0. MQGET is told about room bytes and not about the extra one.
    std::vector<char> buffer(room + 1);
    MQGET(hConn, hObj, &got.md, &gmo, room, buffer.data(), &got.dataLength, &got.r.cc, &got.r.rc);
    // dataLength is the length of the whole message and may exceed the buffer. A message of 10
    // bytes read with room 4 gives dataLength 10 and a body of the first 4 bytes; without the cap
    // the assign would read past the buffer.
    if (got.dataLength >= 0) got.body.assign(buffer.data(), got.dataLength < room ? got.dataLength : room);
    return got;
}

class MqiTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = NewQueue("QM1", "mqi");
        // The store's name is "QM1\mqi<n>"; dropping the 4 characters of "QM1\" leaves the bare
        // queue name that MQOPEN takes.
        queue_ = name.substr(4);
        hConn_ = Connect("QM1");
        // The two handles name the queue manager differently, blank here and "QM1" below, yet have
        // to reach the same queue, or no test would get back what it put.
        ASSERT_EQ(Open(hConn_, "", queue_, MQOO_OUTPUT, &out_).cc, MQCC_OK);
        ASSERT_EQ(Open(hConn_, "QM1", queue_, MQOO_INPUT_SHARED, &in_).cc, MQCC_OK);
    }
    void TearDown() override {
        Result r;
        // The object handles are not closed first; disconnecting ends the connection while they
        // are still open. The codes are not checked.
        MQDISC(&hConn_, &r.cc, &r.rc);
    }
    // Rebuilds the full store name that Depth needs from the bare name that the MQI calls use.
    std::string Name() const { return "QM1\\" + queue_; }
    std::string queue_;
    MQHCONN hConn_ = MQHC_UNUSABLE_HCONN;
    MQHOBJ out_ = MQHO_UNUSABLE_HOBJ, in_ = MQHO_UNUSABLE_HOBJ;
};

TEST(MqiConnect, NamesAndUnknownObjects) {
    MQHCONN hConn = 0;
    Result r;
    // A name made of blanks alone counts as no name and is refused with a name error.
    char empty[] = "   ";
    MQCONN(empty, &hConn, &r.cc, &r.rc);
    EXPECT_EQ(r.cc, MQCC_FAILED);
    EXPECT_EQ(r.rc, MQRC_Q_MGR_NAME_ERROR);

    // The name is "QMx\Known<n>", so substr(9) below cuts the machine and the prefix and keeps the
    // number: counter 3 gives "KNOWN3". The connection to "qmx" likewise differs from "QMx" in
    // case alone.
    std::string name = NewQueue("QMx", "Known");
    hConn = Connect("qmx");
    EXPECT_NE(hConn, 0);
    EXPECT_NE(hConn, MQHC_UNUSABLE_HCONN);
    MQHOBJ hObj = 0;
    r = Open(hConn, "QM1", "nosuch", MQOO_OUTPUT, &hObj);
    EXPECT_EQ(r.cc, MQCC_FAILED);
    EXPECT_EQ(r.rc, MQRC_UNKNOWN_OBJECT_NAME);
    // Blank queue manager: the connected one; names compare without case.
    r = Open(hConn, "", "KNOWN" + name.substr(9), MQOO_OUTPUT, &hObj);
    EXPECT_EQ(r.cc, MQCC_OK);
    EXPECT_NE(hObj, 0);
    MQCLOSE(hConn, &hObj, MQCO_NONE, &r.cc, &r.rc);
    EXPECT_EQ(r.cc, MQCC_OK);
    // A successful close overwrites the caller's handle with the unusable value, and the
    // disconnect below does the same to the connection handle.
    EXPECT_EQ(hObj, MQHO_UNUSABLE_HOBJ);
    MQDISC(&hConn, &r.cc, &r.rc);
    EXPECT_EQ(r.cc, MQCC_OK);
    EXPECT_EQ(hConn, MQHC_UNUSABLE_HCONN);
}

TEST_F(MqiTest, PutAssignsUniqueIdsAndGetReturnsTheDescriptor) {
    MQMD first, second;
    ASSERT_EQ(Put(hConn_, out_, "alpha", MQPMO_NO_SYNCPOINT, &first).cc, MQCC_OK);
    ASSERT_EQ(Put(hConn_, out_, "beta", MQPMO_NO_SYNCPOINT, &second).cc, MQCC_OK);
    // A MsgId has 24 bytes: the last four are blanks here, so uniqueness has to come from the
    // first 20, which are compared below.
    EXPECT_EQ(memcmp(first.MsgId + 20, "    ", 4), 0);
    EXPECT_EQ(memcmp(second.MsgId + 20, "    ", 4), 0);
    EXPECT_NE(memcmp(first.MsgId, second.MsgId, 20), 0);

    // A persistent message with a correlation id and an expiry.
    MQMD md = MQMD_DEFAULT;
    md.Persistence = MQPER_PERSISTENT;
    // Expiry counts tenths of a second, so 6000 is ten minutes.
    md.Expiry = 6000;
    md.MsgType = MQMT_REQUEST;
    memset(md.CorrelId, 0x33, sizeof md.CorrelId);
    MQPMO pmo = MQPMO_DEFAULT;
    char body[] = "gamma";
    Result r;
    MQPUT(hConn_, out_, &md, &pmo, 5, body, &r.cc, &r.rc);
    ASSERT_EQ(r.cc, MQCC_OK);
    // Compares the first queue_.size() characters of the fixed-width field, so whatever pads the
    // rest does not matter.
    EXPECT_EQ(std::string(pmo.ResolvedQName, queue_.size()), queue_);

    Got a = Get(hConn_, in_, MQGMO_NO_SYNCPOINT);
    EXPECT_EQ(a.r.cc, MQCC_OK);
    EXPECT_EQ(a.body, "alpha");
    EXPECT_EQ(memcmp(a.md.MsgId, first.MsgId, 24), 0);
    EXPECT_EQ(a.md.Persistence, MQPER_NOT_PERSISTENT);
    EXPECT_EQ(a.md.Expiry, MQEI_UNLIMITED);
    EXPECT_EQ(Get(hConn_, in_, MQGMO_NO_SYNCPOINT).body, "beta");
    Got c = Get(hConn_, in_, MQGMO_NO_SYNCPOINT);
    EXPECT_EQ(c.body, "gamma");
    // The put wrote its assigned id into md, so md.MsgId is now what the get has to return.
    EXPECT_EQ(memcmp(c.md.MsgId, md.MsgId, 24), 0);
    EXPECT_EQ(std::vector<uint8_t>(c.md.CorrelId, c.md.CorrelId + 24), std::vector<uint8_t>(24, 0x33));
    EXPECT_EQ(c.md.Persistence, MQPER_PERSISTENT);
    EXPECT_EQ(c.md.MsgType, MQMT_REQUEST);
    // The get returns the lifetime that is left, not the original value. The range lets up to 10
    // seconds pass between put and get, and a value above 6000 would mean that the lifetime had
    // grown.
    EXPECT_TRUE(c.md.Expiry > 5900 && c.md.Expiry <= 6000) << c.md.Expiry;
    EXPECT_EQ(memcmp(c.md.StrucId, "MD  ", 4), 0);
}

TEST_F(MqiTest, EmptyQueueGivesNoMessageAfterTheWait) {
    // A wait interval of 0 has to return at once even though MQGMO_WAIT is set; 100 has to use up
    // its interval first.
    for (MQLONG wait : {0, 100}) {
        auto start = std::chrono::steady_clock::now();
        Got got = Get(hConn_, in_, MQGMO_WAIT | MQGMO_NO_SYNCPOINT, wait);
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(got.r.cc, MQCC_FAILED);
        EXPECT_EQ(got.r.rc, MQRC_NO_MSG_AVAILABLE);
        // The 5 ms of slack allows for timer rounding, and the half second below for a busy
        // machine: a wait of 100 has to take from 0.095 to under 0.6 seconds.
        EXPECT_GE(elapsed, wait / 1000.0 - 0.005);
        EXPECT_LT(elapsed, wait / 1000.0 + 0.5);
    }
}

TEST_F(MqiTest, TruncationKeepsOrRemovesTheMessage) {
    ASSERT_EQ(Put(hConn_, out_, "0123456789").cc, MQCC_OK);
    // Four bytes of room for a message of ten, without leave to truncate: the get warns, still
    // fills the buffer and reports the full length, but the message stays on the queue.
    Got failed = Get(hConn_, in_, MQGMO_NO_SYNCPOINT, 0, 4);
    EXPECT_EQ(failed.r.cc, MQCC_WARNING);
    EXPECT_EQ(failed.r.rc, MQRC_TRUNCATED_MSG_FAILED);
    EXPECT_EQ(failed.dataLength, 10);
    EXPECT_EQ(failed.body, "0123");
    EXPECT_EQ(Depth(Name()), 1u);

    // The same get with truncation accepted returns the same bytes but removes the message, so the
    // six bytes that did not fit are gone.
    Got accepted = Get(hConn_, in_, MQGMO_NO_SYNCPOINT | MQGMO_ACCEPT_TRUNCATED_MSG, 0, 4);
    EXPECT_EQ(accepted.r.cc, MQCC_WARNING);
    EXPECT_EQ(accepted.r.rc, MQRC_TRUNCATED_MSG_ACCEPTED);
    EXPECT_EQ(accepted.dataLength, 10);
    EXPECT_EQ(accepted.body, "0123");
    EXPECT_EQ(Depth(Name()), 0u);
}

TEST_F(MqiTest, SyncpointWorkShowsAtCommitAndReturnsAtBackout) {
    // This second connection is the outside observer: work in hConn_'s open unit must not show
    // through it.
    MQHCONN other = Connect("QM1");
    MQHOBJ otherIn = 0;
    ASSERT_EQ(Open(other, "QM1", queue_, MQOO_INPUT_SHARED, &otherIn).cc, MQCC_OK);
    Result r;
    MQCMIT(hConn_, &r.cc, &r.rc);  // no unit open
    EXPECT_EQ(r.cc, MQCC_OK);

    ASSERT_EQ(Put(hConn_, out_, "one", MQPMO_SYNCPOINT).cc, MQCC_OK);
    ASSERT_EQ(Put(hConn_, out_, "two", MQPMO_SYNCPOINT).cc, MQCC_OK);
    EXPECT_EQ(Get(other, otherIn, MQGMO_NO_SYNCPOINT).r.rc, MQRC_NO_MSG_AVAILABLE);
    MQCMIT(hConn_, &r.cc, &r.rc);
    EXPECT_EQ(r.cc, MQCC_OK);
    EXPECT_EQ(Depth(Name()), 2u);

    EXPECT_EQ(Get(hConn_, in_, MQGMO_SYNCPOINT).body, "one");
    // A message taken under syncpoint no longer counts towards the depth, although the get can
    // still be backed out.
    EXPECT_EQ(Depth(Name()), 1u);
    MQBACK(hConn_, &r.cc, &r.rc);
    EXPECT_EQ(r.cc, MQCC_OK);
    // The backed-out message returns to its old place ahead of "two", and the other connection can
    // take it now that the unit has ended.
    EXPECT_EQ(Get(other, otherIn, MQGMO_NO_SYNCPOINT).body, "one");

    ASSERT_EQ(Put(hConn_, out_, "discarded", MQPMO_SYNCPOINT).cc, MQCC_OK);
    MQBACK(hConn_, &r.cc, &r.rc);
    EXPECT_EQ(Get(other, otherIn, MQGMO_NO_SYNCPOINT).body, "two");
    // Nothing follows "two", which shows that the backed-out put of "discarded" left no message
    // behind.
    EXPECT_EQ(Get(other, otherIn, MQGMO_NO_SYNCPOINT).r.rc, MQRC_NO_MSG_AVAILABLE);

    // An orderly disconnect keeps the connection's work.
    MQHCONN leaving = Connect("QM1");
    MQHOBJ leavingOut = 0;
    ASSERT_EQ(Open(leaving, "QM1", queue_, MQOO_OUTPUT, &leavingOut).cc, MQCC_OK);
    ASSERT_EQ(Put(leaving, leavingOut, "kept", MQPMO_SYNCPOINT).cc, MQCC_OK);
    // No MQCMIT came before this: the disconnect itself commits the open unit, as the get of
    // "kept" below shows.
    MQDISC(&leaving, &r.cc, &r.rc);
    EXPECT_EQ(r.cc, MQCC_OK);
    EXPECT_EQ(Get(other, otherIn, MQGMO_NO_SYNCPOINT).body, "kept");
    MQDISC(&other, &r.cc, &r.rc);
}

TEST_F(MqiTest, ExpiredMessagesAreNotDelivered) {
    MQMD md = MQMD_DEFAULT;
    md.Expiry = 1;  // a tenth of a second
    MQPMO pmo = MQPMO_DEFAULT;
    char body[] = "short-lived";
    Result r;
    MQPUT(hConn_, out_, &md, &pmo, 11, body, &r.cc, &r.rc);
    ASSERT_EQ(r.cc, MQCC_OK);
    // The message lives 100 ms; sleeping 250 ms leaves a clear margin before the get.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(Get(hConn_, in_, MQGMO_NO_SYNCPOINT).r.rc, MQRC_NO_MSG_AVAILABLE);
}

TEST_F(MqiTest, WrongHandlesAndOptionsFailWithTheirReasons) {
    MQHCONN other = Connect("QM1");
    MQHOBJ closed = 0;
    ASSERT_EQ(Open(hConn_, "", queue_, MQOO_OUTPUT, &closed).cc, MQCC_OK);
    // MQCLOSE overwrites the handle passed to it, so the old value is copied first to try a stale
    // handle later. goneCopy does the same for the connection.
    MQHOBJ closedCopy = closed;
    Result r;
    MQCLOSE(hConn_, &closed, MQCO_NONE, &r.cc, &r.rc);
    ASSERT_EQ(r.cc, MQCC_OK);
    MQHCONN gone = Connect("QM1");
    MQHCONN goneCopy = gone;
    MQDISC(&gone, &r.cc, &r.rc);

    struct Case {
        const char *what;
        MQHCONN hConn;
        MQHOBJ hObj;
        bool put;
        MQLONG reason;
    } cases[] = {
        {"put, unknown connection", 12345, out_, true, MQRC_HCONN_ERROR},
        {"put, disconnected", goneCopy, out_, true, MQRC_HCONN_ERROR},
        {"put, closed object", hConn_, closedCopy, true, MQRC_HOBJ_ERROR},
        {"put, object of another connection", other, out_, true, MQRC_HOBJ_ERROR},
        {"put, open for input only", hConn_, in_, true, MQRC_NOT_OPEN_FOR_OUTPUT},
        {"get, unknown connection", MQHC_UNUSABLE_HCONN, in_, false, MQRC_HCONN_ERROR},
        {"get, unusable object", hConn_, MQHO_UNUSABLE_HOBJ, false, MQRC_HOBJ_ERROR},
        {"get, open for output only", hConn_, out_, false, MQRC_NOT_OPEN_FOR_INPUT},
    };
    for (const Case &c : cases) {
        Result got = c.put ? Put(c.hConn, c.hObj, "x") : Get(c.hConn, c.hObj, MQGMO_NO_SYNCPOINT).r;
        EXPECT_EQ(got.cc, MQCC_FAILED) << c.what;
        EXPECT_EQ(got.rc, c.reason) << c.what;
    }
    EXPECT_EQ(Put(hConn_, out_, "x", MQPMO_SYNCPOINT | MQPMO_NO_SYNCPOINT).rc, MQRC_OPTIONS_ERROR);
    MQMD badMd = MQMD_DEFAULT;
    badMd.Persistence = 7;
    MQPMO pmo = MQPMO_DEFAULT;
    // A null buffer is accepted with a length of 0, so the call gets past the buffer check and
    // fails on the persistence value.
    MQPUT(hConn_, out_, &badMd, &pmo, 0, nullptr, &r.cc, &r.rc);
    EXPECT_EQ(r.rc, MQRC_PERSISTENCE_ERROR);
    MQHOBJ none = 0;
    EXPECT_EQ(Open(hConn_, "", queue_, MQOO_INPUT_SHARED | MQOO_INPUT_EXCLUSIVE, &none).rc, MQRC_OPTIONS_ERROR);
    MQCMIT(goneCopy, &r.cc, &r.rc);
    EXPECT_EQ(r.rc, MQRC_HCONN_ERROR);
    // None of the refused puts may have left a message on the queue.
    EXPECT_EQ(Depth(Name()), 0u);
    MQDISC(&other, &r.cc, &r.rc);
}

// Every row breaks its own argument and all those checked after it, so the reason shows that
// each check comes before the ones below it.
TEST_F(MqiTest, PutAndGetArgumentsFailInTheirOrder) {
    // The defaults form a valid call once the buffer is set; it has no default, so the loop sets
    // it for every row.
    struct PutArgs {
        MQMD md = MQMD_DEFAULT;
        MQPMO pmo = MQPMO_DEFAULT;
        MQLONG length = 1;
        char *buffer;
    };
    struct PutCase {
        MQLONG reason;
        void (*breakIt)(PutArgs &);
    } putCases[] = {
        {MQRC_MD_ERROR, [](PutArgs &a) { a.md.StrucId[0] = 'X'; }},
        {MQRC_PMO_ERROR, [](PutArgs &a) { a.pmo.Version = 0; }},
        {MQRC_OPTIONS_ERROR, [](PutArgs &a) { a.pmo.Options = MQPMO_SYNCPOINT | MQPMO_NO_SYNCPOINT; }},
        {MQRC_BUFFER_LENGTH_ERROR, [](PutArgs &a) { a.length = -1; }},
        {MQRC_BUFFER_ERROR, [](PutArgs &a) { a.buffer = nullptr; }},
        {MQRC_PERSISTENCE_ERROR, [](PutArgs &a) { a.md.Persistence = 7; }},
        {MQRC_EXPIRY_ERROR, [](PutArgs &a) { a.md.Expiry = 0; }},
        {MQRC_PRIORITY_ERROR, [](PutArgs &a) { a.md.Priority = 10; }},
    };
    const size_t putCount = sizeof putCases / sizeof putCases[0];
    char body[1] = {'x'};
    for (size_t row = 0; row < putCount; ++row) {
        PutArgs a;
        a.buffer = body;
        // Breaks the arguments from the last row down to this one: with 8 rows, row 6 applies 7
        // and then 6. The comparison comes before the decrement, so the unsigned index also stops
        // correctly at row 0.
        for (size_t i = putCount; i-- > row;) putCases[i].breakIt(a);
        Result r;
        MQPUT(hConn_, out_, &a.md, &a.pmo, a.length, a.buffer, &r.cc, &r.rc);
        EXPECT_EQ(r.cc, MQCC_FAILED) << "put row " << row;
        EXPECT_EQ(r.rc, putCases[row].reason) << "put row " << row;
    }
    // Leaves one message for the get rows. The final depth of 1 then shows that no refused put
    // added a message and no refused get removed one.
    ASSERT_EQ(Put(hConn_, out_, "x").cc, MQCC_OK);

    struct GetArgs {
        MQMD md = MQMD_DEFAULT;
        MQGMO gmo = MQGMO_DEFAULT;
        MQLONG length = 1;
        char *buffer;
        MQLONG *dataLength;
    };
    // The option rows use |= so that their flags add up: row 2 has to carry both the browse flag
    // and the wait flag with its bad interval, or it would not show which check comes first.
    struct GetCase {
        MQLONG reason;
        void (*breakIt)(GetArgs &);
    } getCases[] = {
        {MQRC_MD_ERROR, [](GetArgs &a) { a.md.CorrelId[3] = 1; }},
        {MQRC_GMO_ERROR, [](GetArgs &a) { a.gmo.StrucId[3] = 'X'; }},
        {MQRC_OPTIONS_ERROR, [](GetArgs &a) { a.gmo.Options |= MQGMO_BROWSE_FIRST; }},
        {MQRC_WAIT_INTERVAL_ERROR, [](GetArgs &a) { a.gmo.Options |= MQGMO_WAIT, a.gmo.WaitInterval = -2; }},
        {MQRC_BUFFER_LENGTH_ERROR, [](GetArgs &a) { a.length = -1; }},
        {MQRC_BUFFER_ERROR, [](GetArgs &a) { a.buffer = nullptr; }},
        {MQRC_DATA_LENGTH_ERROR, [](GetArgs &a) { a.dataLength = nullptr; }},
    };
    const size_t getCount = sizeof getCases / sizeof getCases[0];
    char room[1];
    MQLONG dataLength = -1;
    for (size_t row = 0; row < getCount; ++row) {
        GetArgs a;
        a.gmo.Options = MQGMO_NO_SYNCPOINT;
        a.buffer = room;
        a.dataLength = &dataLength;
        for (size_t i = getCount; i-- > row;) getCases[i].breakIt(a);
        Result r;
        MQGET(hConn_, in_, &a.md, &a.gmo, a.length, a.buffer, a.dataLength, &r.cc, &r.rc);
        EXPECT_EQ(r.cc, MQCC_FAILED) << "get row " << row;
        EXPECT_EQ(r.rc, getCases[row].reason) << "get row " << row;
    }
    EXPECT_EQ(Depth(Name()), 1u);
}

}  // namespace
}  // namespace platformtest
