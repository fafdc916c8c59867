// The values of a call between the wire and the MSMQ-style runtime: the message properties of
// a send or receive, from the request's items to the runtime's MQMSGPROPS and back into the
// reply's items, and the strings of every call.
//
// The rules of the reply (remote_client/msg.h has the encodings):
//   - one kind-2 item per request entry, in the request's order, up to the last entry that is
//     an output of the call or has a nonzero status;
//   - an input comes back in its own type with an empty value (never VT_NULL, which would
//     clear the caller's value), with its status;
//   - strings and byte blocks never exceed what the request announced: a receive's body gets
//     a buffer within the size the request gave (at most the frame limit), an output string the
//     room of its first length word (at most 1024 characters, a zero included), and the
//     label's length property is held to the label's room;
//   - a byte vector comes back with as many bytes as its length property tells (body,
//     extension) or the 20 bytes of an id, never more than its buffer; after a failed call
//     only a body too large (MQ_ERROR_BUFFER_OVERFLOW) still tells its size;
//   - a failed receive, other than the overflow, carries no items: the caller's values stay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gateway/wire.h"
#include "platform/msmq/msmq.h"

namespace gateway {

/// Every failure status has the high bit set.
inline bool IsFailure(MqStatus status) { return (uint32_t(status) & 0x80000000u) != 0; }

inline bool IsString(VARTYPE vt) { return vt == VT_LPSTR || vt == VT_LPWSTR; }

/// A string of the wire as code-page-437 text; logon strings are unscrambled first with the
/// key given (null for every other string).
std::string InboundText(const WireItem &item, const uint8_t *scrambleKey);

/// The runtime's wide string of code-page-437 text, zero-terminated.
void Widen(const std::string &text, std::vector<WCHAR> &out);
/// n wide characters as code-page-437 text; one outside the code page becomes '?'.
std::string Narrow(const WCHAR *text, size_t n);

/// The message properties of one send or receive. The storage is kept from one call to the
/// next, so a steady stream of calls allocates nothing.
class MessageProps {
public:
    /// Builds the runtime's properties from the request's kind-2 items: a send's values, or
    /// a receive's buffers. A receive that asks for the body or the extension but not for
    /// its length property gets that property added after the client's entries.
    /// MQ_OK, or the status the call fails with before the runtime sees it:
    /// MQ_ERROR_PROPERTY for an output string without room or a sent string with a zero byte.
    MqStatus Build(const WireRequest &request, bool receiving, uint32_t maxBody);

    /// After a receive that gave MQ_ERROR_BUFFER_OVERFLOW: when the body fits the client's
    /// room but not the buffer lent (the buffer starts small and grows only with the bodies
    /// that come), grows the buffer to the body's size and builds the properties again for
    /// the same request; true when the receive should be made again.
    bool WidenBody(const WireRequest &request, uint32_t maxBody);
    /// Frees a body buffer that a large body grew (between calls only).
    void GiveBackBody();
    size_t bodyCapacity() const { return body_.capacity(); }

    /// The properties Build made, for the runtime; valid until the next Build.
    MQMSGPROPS Runtime();
    /// How many of them the client sent.
    size_t clientCount() const { return clientProps_; }

    /// Writes the reply's items after the call (see the file comment).
    void Write(const WireRequest &request, bool receiving, MqStatus status, ReplyWriter &reply) const;

private:
    MqStatus BuildValue(const WireItem &item, size_t index, bool receiving, uint32_t maxBody);
    /// Returns how many properties the runtime gets.
    size_t BuildReceiveLengths(int labelAt, bool wantsBody, bool wantsExtension);
    uint32_t VectorBytesOut(size_t index, bool callFailed) const;
    void WriteInput(const WireItem &item, size_t index, ReplyWriter &reply) const;
    void WriteOutput(const WireItem &item, size_t index, bool receiving, MqStatus status, ReplyWriter &reply) const;

    std::vector<PROPID> ids_;
    std::vector<MQPROPVARIANT> values_;
    std::vector<HRESULT> statuses_;
    std::vector<uint32_t> rooms_;
    std::vector<std::vector<WCHAR>> wide_;
    std::vector<GUID> guids_;
    std::vector<std::vector<ULONG>> longs_;
    SessionBytes body_;
    size_t clientProps_ = 0;
    int bodySizeAt_ = -1, extensionLenAt_ = -1, bodyAt_ = -1;
    uint32_t clientBodyRoom_ = 0;  // the body buffer the request announced, within the limit
};

}  // namespace gateway
