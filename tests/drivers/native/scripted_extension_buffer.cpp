// The scripted Extension property buffer (see scripted_extension_buffer.h). It defines every
// EP call the native driver makes, so the real library is not linked into its test binary.
#include "tests/drivers/native/scripted_extension_buffer.h"

#include <cstdio>

#include "drivers/native/extension_buffer/extension_buffer.h"

namespace scriptedep {

namespace {
Script g_script;
EPHandle g_handle;  // what every open hands out; never looked into
EPNode g_record;    // the one record EP_GET_NEXT finds
}  // namespace

Script &script() { return g_script; }
void Reset() { g_script = Script(); }

}  // namespace scriptedep

using scriptedep::g_script;

MqStatus EPOpen(EPHandle **place, const void *, uint32_t) {
    if (g_script.open != MQ_OK) return g_script.open;
    *place = &scriptedep::g_handle;
    return MQ_OK;
}

MqStatus EPAdd(EPHandle *, const GUID *, const void *, uint32_t, EPCursor *) { return g_script.add; }

MqStatus EPGet(EPHandle *, uint32_t mode, EPCursor *cursorPlace, GUID *, void *, uint32_t *lengthPlace) {
    if (mode == EP_GET_CURRENT) return g_script.getCurrent;
    if (*cursorPlace != nullptr) return EP_ERROR_NO_RECORD;
    *cursorPlace = &scriptedep::g_record;
    *lengthPlace = 0;
    return MQ_OK;
}

MqStatus EPGetBuffer(EPHandle *, void *, uint32_t *lengthPlace) {
    if (g_script.getBuffer != MQ_OK) return g_script.getBuffer;
    *lengthPlace = 0;
    return MQ_OK;
}

MqStatus EPClose(EPHandle **place) {
    std::fprintf(stderr, "ep close\n");
    std::fflush(stderr);
    *place = nullptr;
    return MQ_OK;
}
