// Test fixture of the platform tests: every test binary works in a store directory of its
// own, and every test on queues of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/mqi/mqi.h"
#include "platform/msmq/msmq.h"
#include "platform/process/process_store.h"
#include "qmgr/qmgr.h"
#include "tests/support/process.h"

namespace platformtest {

/// Points WENDMARK_QM_DIR at a fresh directory before any test opens the store: a process
/// opens its store once, so the whole binary shares it.
class StoreEnvironment : public ::testing::Environment {
public:
    void SetUp() override { setenv("WENDMARK_QM_DIR", dir_.path().c_str(), 1); }
    static const std::string &Dir() { return dir_.path(); }

private:
    static testsupport::TempDir dir_;
};

/// Creates a queue MACHINE\<prefix><n> in the process's store and returns its name.
inline std::string NewQueue(const std::string &machine, const std::string &prefix) {
    static int counter = 0;
    std::string name = machine + "\\" + prefix + std::to_string(++counter);
    qm_store *store = platform::ProcessStore();
    EXPECT_NE(store, nullptr);
    EXPECT_EQ(qm_create(store, name.c_str()), QM_OK) << name;
    return name;
}

/// Fills a fixed MQI name field: the name, then zeros (the field needs no terminator).
inline void SetName(MQCHAR48 &field, const std::string &name) {
    memset(field, 0, sizeof field);
    memcpy(field, name.data(), name.size() < sizeof field ? name.size() : sizeof field);
}

inline std::wstring Wide(const std::string &text) { return std::wstring(text.begin(), text.end()); }

inline uint64_t Depth(const std::string &name) {
    qm_queue_info info{};
    EXPECT_EQ(qm_info(platform::ProcessStore(), name.c_str(), &info), QM_OK);
    return info.depth;
}

/// Opens an MSMQ-style handle on a store queue through the path-name route the drivers use.
inline QUEUEHANDLE OpenMsmq(const std::string &path, DWORD access) {
    WCHAR format[260];
    DWORD count = 260;
    std::wstring wide = Wide(path);
    EXPECT_EQ(MQPathNameToFormatName(wide.c_str(), format, &count), MQ_OK);
    QUEUEHANDLE handle = nullptr;
    EXPECT_EQ(MQOpenQueue(format, access, MQ_DENY_NONE, &handle), MQ_OK);
    return handle;
}

/// A property set being built: ids, values and statuses side by side.
struct Props {
    std::vector<PROPID> ids;
    std::vector<MQPROPVARIANT> vars;
    std::vector<HRESULT> statuses;
    MQMSGPROPS props{};

    MQPROPVARIANT &Add(PROPID id, VARTYPE vt) {
        ids.push_back(id);
        MQPROPVARIANT var{};
        var.vt = vt;
        vars.push_back(var);
        statuses.push_back(12345);
        return vars.back();
    }
    void Bytes(PROPID id, void *data, ULONG size) {
        MQPROPVARIANT &var = Add(id, VT_VECTOR | VT_UI1);
        var.caub.cElems = size;
        var.caub.pElems = static_cast<uint8_t *>(data);
    }
    void Ui4(PROPID id, ULONG value) { Add(id, VT_UI4).ulVal = value; }
    void Ui1(PROPID id, uint8_t value) { Add(id, VT_UI1).bVal = value; }
    MQPROPVARIANT &Get(PROPID id) {
        for (size_t i = 0; i < ids.size(); ++i)
            if (ids[i] == id) return vars[i];
        ADD_FAILURE() << "no property " << id;
        return vars[0];
    }
    HRESULT StatusOf(PROPID id) {
        for (size_t i = 0; i < ids.size(); ++i)
            if (ids[i] == id) return statuses[i];
        return 12345;
    }
    MQMSGPROPS *Set() {
        props.cProp = static_cast<DWORD>(ids.size());
        props.aPropID = ids.data();
        props.aPropVar = vars.data();
        props.aStatus = statuses.data();
        return &props;
    }
};

}  // namespace platformtest
