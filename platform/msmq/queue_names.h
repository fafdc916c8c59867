// Queue names between the MSMQ-style calls (wide characters) and the stores that keep the
// queues (narrow names): one rule for every store, the local queue manager's files and the
// broker's queues alike.
//
// A wide name is narrowed to UTF-8 and a stored name widened back from it, so every
// character a name can hold survives the trip. A name UTF-8 cannot carry (a surrogate on its
// own, a value past U+10FFFF) or one longer than a store name may be is refused, never
// mangled: the caller answers MQ_ERROR_ILLEGAL_QUEUE_PATHNAME or MQ_ERROR_ILLEGAL_FORMATNAME.
//
// A format name is "DIRECT=OS:" (any case) and a path name "MACHINE\QUEUE".
#pragma once

#include <cstddef>

#include "platform/msmq/msmq.h"
#include "qmgr/qmgr.h"

namespace msmq_names {

/// Encodes a wide name as UTF-8 into out. False when the name holds a character UTF-8
/// cannot carry or its encoding is longer than QM_MAX_NAME bytes.
bool NarrowName(const WCHAR *wide, char (&out)[QM_MAX_NAME + 1]);

/// Decodes UTF-8 into wide characters; returns the count (without terminator) or, when out
/// is null, only counts. Bytes that are not valid UTF-8 stand for themselves.
size_t WidenName(const char *narrow, WCHAR *out);

/// The store's canonical name of a path name; MQ_OK or MQ_ERROR_ILLEGAL_QUEUE_PATHNAME.
HRESULT CanonicalName(const WCHAR *path, char (&canonical)[QM_MAX_NAME + 1]);

/// The path name within a format name, past its prefix; null when the prefix is missing.
const WCHAR *PathOfFormatName(const WCHAR *formatName);

/// Writes the format name of a canonical store name into formatName, which holds *count
/// wide characters. *count becomes the characters needed with the terminator; returns
/// MQ_OK, or MQ_ERROR_FORMATNAME_BUFFER_TOO_SMALL (nothing written) when they do not fit.
HRESULT WriteFormatName(const char *canonical, WCHAR *formatName, DWORD *count);

}  // namespace msmq_names
