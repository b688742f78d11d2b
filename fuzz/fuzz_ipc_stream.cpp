// The IPC byte stream as a peer may send it: the length-delimited reader fed in appends of
// every size, each frame decoded as an IpcMessage and as an IpcInternalMessage, and the
// settings records they carry judged by the validator (what it accepts must be usable).
#include <cstddef>
#include <cstdint>

#include "foundation/morvane_pb.h"
#include "fuzz/fuzz_support.h"
#include "proto/ipc.pb.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support_init();
    return 0;
}

namespace {

void check_settings(const morvane_settings_t* s) {
    if (settings_v3_validate(s, nullptr, 0)) fuzz_check_usable(s);
}

void decode_frame(const morvane_pb_delimited_frame* frame) {
    morvane_ipc_message_t msg = {};
    const uint8_t* data = frame->frame_data;
    if (morvane_pb_decode_delimited(MORVANE_IPC_MESSAGE_FIELDS, &msg, data, frame->frame_size, nullptr)) {
        if (msg.which_message == MORVANE_IPC_MESSAGE_SETTINGS_CHANGED_TAG) {
            check_settings(&msg.message.settings_changed.settings);
        } else if (msg.which_message == MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG) {
            check_settings(&msg.message.request_update_settings.settings);
        }
        pb_release(MORVANE_IPC_MESSAGE_FIELDS, &msg);
    }
    morvane_ipc_internal_message_t internal = {};
    if (morvane_pb_decode_delimited(MORVANE_IPC_INTERNAL_MESSAGE_FIELDS, &internal, data, frame->frame_size, nullptr)) {
        pb_release(MORVANE_IPC_INTERNAL_MESSAGE_FIELDS, &internal);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte sets the size of the appends, so frames split across them in every way.
    const size_t chunk = (size_t)data[0] + 1;
    data++;
    size--;
    morvane_pb_delimited_reader reader;
    morvane_pb_delimited_reader_init(&reader);
    for (size_t at = 0; at < size; at += chunk) {
        morvane_pb_delimited_reader_append(&reader, data + at, size - at < chunk ? size - at : chunk);
        while (const morvane_pb_delimited_frame* frame = morvane_pb_delimited_reader_next(&reader)) {
            FUZZ_CHECK(frame->frame_size <= morvane_pb_delimited_reader_pending(&reader));
            decode_frame(frame);
        }
        if (morvane_pb_delimited_reader_error(&reader) != MORVANE_PB_DELIMITED_OK) break;
    }
    morvane_pb_delimited_reader_free(&reader);
    return 0;
}
