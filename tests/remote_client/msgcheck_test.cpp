// The request check: value types, value memory, array memory and the per-call rules, with
// the record's status and every refused entry's status.
#include <gtest/gtest.h>

#include <cstring>

#include "remote_client/msgcheck.h"
#include "remote_client/proptab.h"
#include "tests/support/prop_variants.h"

namespace {

// Feeds hand-built requests to the three check functions: one judges a value's type, one the
// memory a value refers to, and MSGCheckProps applies both to the property arrays of a record
// along with rules that depend on the opcode. A test starts from an empty record, attaches an
// array and runs the check. The outcome is read in three places: the return value, the record's
// status and the status of each entry. Entries start with a marker value, so a status that was
// cleared can be told from one that was not written.
constexpr VARTYPE kBytes = VT_VECTOR | VT_UI1;
constexpr VARTYPE kLongs = VT_VECTOR | VT_UI4;
constexpr MqStatus kUntouched = 0x7777;  // a status entry value the check must not leave by accident

using testsupport::Block;
using testsupport::Number;
using testsupport::Value;

MQPROPVARIANT Text(char *text) {
    MQPROPVARIANT v = Value(VT_LPWSTR);
    v.pszVal = text;
    return v;
}

// One property array of a request, owned by the test.
struct Props {
    // The three vectors grow together, and index i in each of them describes the same property.
    std::vector<PROPID> ids;
    std::vector<MQPROPVARIANT> values;
    std::vector<MqStatus> statuses;

    // Returns the object so that calls can be chained. Adding may move the vectors' storage, so
    // Array has to be called after the last Add.
    Props &Add(PROPID id, const MQPROPVARIANT &value) {
        ids.push_back(id);
        values.push_back(value);
        statuses.push_back(kUntouched);
        return *this;
    }
    // The result points into the vectors and owns nothing; this object must outlive the record
    // that uses it.
    PropArray Array() { return PropArray{static_cast<uint32_t>(ids.size()), ids.data(), values.data(), statuses.data()}; }
};

// Zeroing gives a record with status 0 and empty arrays, so a test fills in only the array it is
// about.
MsgRecord Request(uint32_t opcode) {
    MsgRecord record;
    std::memset(&record, 0, sizeof record);
    record.opcode = opcode;
    return record;
}

TEST(MsgCheckVarType, AcceptsTheEncodableTypesOnly) {
    const VARTYPE accepted[] = {VT_NULL, VT_I2, VT_I4, VT_UI1, VT_UI2, VT_UI4, VT_LPSTR, VT_LPWSTR, VT_CLSID, kBytes, kLongs};
    for (VARTYPE vt : accepted) {
        EXPECT_TRUE(MSGCheckVarType(Value(vt))) << "vt " << vt;
    }
    // The vector flag does not make a type valid by itself: VT_I2 passes alone but is refused as a
    // vector, and the flag without an element type is refused too.
    const VARTYPE refused[] = {VT_EMPTY, VT_BOOL, VT_VECTOR | VT_I2, VT_VECTOR, 64, 0xFFFF};
    for (VARTYPE vt : refused) {
        EXPECT_FALSE(MSGCheckVarType(Value(vt))) << "vt " << vt;
    }
}

TEST(MsgCheckPropBuffer, ProbesWhatTheValueRefersTo) {
    char text[] = "abc";
    uint8_t bytes[4] = {};
    GUID guid{};
    struct Case {
        const char *what;
        uint32_t direction;
        MQPROPVARIANT value;
        // A length of -1 means that no length is given: a string is then read to its terminator,
        // while a vector goes by its own count. With an explicit 0 nothing is touched, so even a
        // null string passes.
        int32_t length;
        bool usable;
    };
    MQPROPVARIANT guidValue = Value(VT_CLSID);
    guidValue.puuid = &guid;
    // The pointer stays null from Value, so the count of 3 claims memory that is not there.
    MQPROPVARIANT longs = Value(kLongs);
    longs.caul.cElems = 3;
    const Case cases[] = {
        {"string read to its end", DIR_IN, Text(text), -1, true},
        {"null string read to its end", DIR_IN, Text(nullptr), -1, false},
        {"null string of 0 bytes", DIR_OUT, Text(nullptr), 0, true},
        {"null output string of 250 bytes", DIR_OUT, Text(nullptr), 250, false},
        {"null input string of 250 bytes", DIR_IN, Text(nullptr), 250, false},
        {"guid", DIR_OUT, guidValue, -1, true},
        {"null guid", DIR_IN, Value(VT_CLSID), -1, false},
        {"bytes", DIR_OUT, Block(bytes, 4), -1, true},
        {"no bytes at null", DIR_OUT, Block(nullptr, 0), -1, true},
        {"100 bytes at null", DIR_IN, Block(nullptr, 100), -1, false},
        {"3 longs at null", DIR_OUT, longs, -1, false},
        {"a number holds its value", DIR_OUT, Number(5), -1, true},
        {"an unsupported type refers to nothing", DIR_OUT, Value(VT_BOOL), -1, true},
    };
    // An unsupported type passes here because it refers to no memory that this function knows;
    // refusing it is left to the type check.
    for (const Case &c : cases) EXPECT_EQ(MSGCheckPropBuffer(c.direction, c.value, c.length), c.usable) << c.what;
}

TEST(MsgCheckProps, EmptyArraysWithNullPointersPass) {
    // All counts are 0, so the null array pointers are not needed and the status stays 0.
    MsgRecord record = Request(OP_SEND_MESSAGE);
    EXPECT_TRUE(MSGCheckProps(record));
    EXPECT_EQ(record.status, 0);
}

TEST(MsgCheckProps, ArrayMemoryThatCannotBeUsedIsAnInvalidParameter) {
    PROPID ids[2] = {PROPID_M_BODY_SIZE, PROPID_M_DELIVERY};
    // The entries themselves have accepted types and need no memory, so only the array pointers
    // decide the outcome.
    MQPROPVARIANT values[2] = {Number(1), Number(2)};
    struct Case {
        const char *what;
        uint32_t opcode;
        // Chooses whether the array is attached as object or as message properties; the exemption
        // for missing ids holds only for the object array of a locate-next.
        bool objectArray;
        PropArray array;
        bool passes;
    };
    const Case cases[] = {
        {"send with null values", OP_SEND_MESSAGE, false, PropArray{2, ids, nullptr, nullptr}, false},
        {"send with null ids", OP_SEND_MESSAGE, false, PropArray{2, nullptr, values, nullptr}, false},
        {"queue properties with null ids", OP_GET_QUEUE_PROPERTIES, true, PropArray{2, nullptr, values, nullptr}, false},
        {"locate-next needs no ids", OP_LOCATE_NEXT, true, PropArray{2, nullptr, values, nullptr}, true},
        {"locate-next still needs values", OP_LOCATE_NEXT, true, PropArray{2, ids, nullptr, nullptr}, false},
        {"locate-next still checks message ids", OP_LOCATE_NEXT, false, PropArray{2, nullptr, values, nullptr}, false},
    };
    for (const Case &c : cases) {
        MsgRecord record = Request(c.opcode);
        (c.objectArray ? record.objectProps : record.msgProps) = c.array;
        EXPECT_EQ(MSGCheckProps(record), c.passes) << c.what;
        EXPECT_EQ(record.status, c.passes ? 0 : MQ_ERROR_INVALID_PARAMETER) << c.what;
    }
}

TEST(MsgCheckProps, LogonParametersAreNotChecked) {
    MsgRecord record = Request(OP_LOGON);
    // Four entries with every pointer null would fail in the message array of a send, but for a
    // logon they are not looked at.
    record.extraProps = PropArray{4, nullptr, nullptr, nullptr};
    EXPECT_TRUE(MSGCheckProps(record));
}

TEST(MsgCheckProps, UnsupportedTypeIsRefusedAndEveryEntryIsChecked) {
    Props props;
    // The entries are refused for the type, refused for the memory, and accepted. The check goes
    // on after the first problem, but that problem keeps the record's status.
    props.Add(PROPID_M_DELIVERY, Value(VT_BOOL))
        .Add(PROPID_M_BODY, Block(nullptr, 10))   // unusable as well: keeps its own reason
        .Add(PROPID_M_JOURNAL, Value(VT_UI1));
    MsgRecord record = Request(OP_SEND_MESSAGE);
    record.msgProps = props.Array();
    EXPECT_FALSE(MSGCheckProps(record));
    EXPECT_EQ(record.status, MQ_ERROR_ILLEGAL_PROPERTY_VT);  // the first problem decides
    EXPECT_EQ(props.statuses[0], MQ_ERROR_ILLEGAL_PROPERTY_VT);
    EXPECT_EQ(props.statuses[1], MQ_ERROR_ILLEGAL_PROPERTY_VALUE);
    EXPECT_EQ(props.statuses[2], kUntouched);
}

TEST(MsgCheckProps, UnusableReceiveBodyIsAnInvalidParameterWithItsStatusCleared) {
    Props props;
    // The body is the second entry, which shows that it is found by its id and not by its place.
    props.Add(PROPID_M_BODY_SIZE, Number(0)).Add(PROPID_M_BODY, Block(nullptr, 100));
    MsgRecord record = Request(OP_RECEIVE_MESSAGE);
    record.msgProps = props.Array();
    EXPECT_FALSE(MSGCheckProps(record));
    EXPECT_EQ(record.status, MQ_ERROR_INVALID_PARAMETER);
    // This case differs from other unusable values: the reason is given only by the record, and
    // the entry is reset to 0.
    EXPECT_EQ(props.statuses[1], 0);
    EXPECT_EQ(props.statuses[0], kUntouched);
}

TEST(MsgCheckProps, OutputLabelIsCheckedForTheLengthOfItsCompanion) {
    // With PROPID_M_LABEL_LEN of 250 the label needs 250 writable bytes; a null buffer fails.
    Props withLength;
    // The length stands after the label in the array, so the check has to look it up before it can
    // judge the label.
    withLength.Add(PROPID_M_LABEL, Text(nullptr)).Add(PROPID_M_LABEL_LEN, Number(250));
    MsgRecord record = Request(OP_RECEIVE_MESSAGE);
    record.msgProps = withLength.Array();
    EXPECT_FALSE(MSGCheckProps(record));
    // The record gets the general property error, and the entry says that its value was the cause.
    EXPECT_EQ(record.status, MQ_ERROR_PROPERTY);
    EXPECT_EQ(withLength.statuses[0], MQ_ERROR_ILLEGAL_PROPERTY_VALUE);

    // Without the companion the length checked is 0, which any pointer passes.
    Props alone;
    alone.Add(PROPID_M_LABEL, Text(nullptr));
    MsgRecord second = Request(OP_RECEIVE_MESSAGE);
    second.msgProps = alone.Array();
    EXPECT_TRUE(MSGCheckProps(second));
    EXPECT_EQ(alone.statuses[0], kUntouched);

    // An input label is read to its terminator.
    Props sent;
    sent.Add(PROPID_M_LABEL, Text(nullptr));
    MsgRecord third = Request(OP_SEND_MESSAGE);
    // The same null label passed as an output just above; as an input it has to be readable, so it
    // fails even without a length property.
    third.msgProps = sent.Array();
    EXPECT_FALSE(MSGCheckProps(third));
    EXPECT_EQ(third.status, MQ_ERROR_PROPERTY);
}

TEST(MsgCheckProps, CreateQueueNeedsAUsablePathName) {
    char path[] = "host\\q";
    Props other;
    other.Add(104, Value(VT_CLSID));  // any id but the path name, with unusable memory
    MsgRecord missing = Request(OP_CREATE_QUEUE);
    missing.objectProps = other.Array();
    EXPECT_FALSE(MSGCheckProps(missing));
    EXPECT_EQ(missing.status, static_cast<MqStatus>(0xC00E003F));
    // The GUID pointer is null, which would normally mark the entry. The marker is still there
    // because the missing path name ends the check first.
    EXPECT_EQ(other.statuses[0], kUntouched);  // refused before the entries are looked at

    Props nullPath;
    nullPath.Add(103, Text(nullptr));
    MsgRecord empty = Request(OP_CREATE_QUEUE);
    empty.objectProps = nullPath.Array();
    EXPECT_FALSE(MSGCheckProps(empty));
    EXPECT_EQ(empty.status, static_cast<MqStatus>(0xC00E003F));
    // A path name that is present but null gives the same record status as a missing one, but here
    // the entry was reached and its status cleared.
    EXPECT_EQ(nullPath.statuses[0], 0);

    Props good;
    good.Add(103, Text(path));
    MsgRecord fine = Request(OP_CREATE_QUEUE);
    fine.objectProps = good.Array();
    EXPECT_TRUE(MSGCheckProps(fine));
}

TEST(MsgCheckProps, ObjectPropertyWithUnusableMemoryByItsId) {
    struct Case {
        PROPID id;
        MqStatus status;
    };
    // Queue properties of a get-properties call are outputs: a null GUID is unusable.
    for (const Case &c : {Case{101, MQ_ERROR_INVALID_PARAMETER}, Case{102, MQ_ERROR_INVALID_PARAMETER},
                          Case{105, MQ_ERROR_PROPERTY}}) {
        Props props;
        props.Add(c.id, Value(VT_CLSID));
        MsgRecord record = Request(OP_GET_QUEUE_PROPERTIES);
        record.objectProps = props.Array();
        EXPECT_FALSE(MSGCheckProps(record)) << c.id;
        EXPECT_EQ(record.status, c.status) << c.id;
        EXPECT_EQ(props.statuses[0], MQ_ERROR_ILLEGAL_PROPERTY_VALUE) << c.id;
    }
}

TEST(MsgCheckProps, MachineConnectionPropertyIsRefused) {
    Props props;
    // Both values are VT_NULL, an accepted type without memory, so 204 can be refused only because
    // of its id, and 201 passes beside it.
    props.Add(201, Value(VT_NULL)).Add(204, Value(VT_NULL));
    MsgRecord record = Request(OP_GET_MACHINE_PROPERTIES);
    record.objectProps = props.Array();
    EXPECT_FALSE(MSGCheckProps(record));
    // The two codes are placed the other way round from an unusable value: the record has the type
    // error and the entry the general property error.
    EXPECT_EQ(record.status, MQ_ERROR_ILLEGAL_PROPERTY_VT);
    EXPECT_EQ(props.statuses[1], MQ_ERROR_PROPERTY);
    EXPECT_EQ(props.statuses[0], kUntouched);
}

TEST(MsgCheckProps, RefusalsWithoutStatusArrayStillSetTheRecordStatus) {
    PROPID ids[1] = {PROPID_M_DELIVERY};
    MQPROPVARIANT values[1] = {Value(VT_BOOL)};
    MsgRecord record = Request(OP_SEND_MESSAGE);
    // With a null status array there is nowhere to note the refused entry, so the check must skip
    // that write and report through the record alone.
    record.msgProps = PropArray{1, ids, values, nullptr};
    EXPECT_FALSE(MSGCheckProps(record));
    EXPECT_EQ(record.status, MQ_ERROR_ILLEGAL_PROPERTY_VT);
}

}  // namespace
