// The Extension property buffer: builds and reads byte buffers of GUID-tagged records, the
// form in which the native driver carries an MQMD inside a message's extension property.
//
// Buffer format
// -------------
// Zero or more records end to end, nothing before, between or after them. A record is
//   offset 0   4 bytes   size: whole record, this 20-byte header included (>= 20), little-endian
//   offset 4  16 bytes   tag: a GUID in its in-memory byte order
//   offset 20 size - 20  data
// A buffer is valid when it is empty or its record sizes add up exactly to its length.
//
// Tag order: tags compare as 16-byte unsigned numbers whose last byte is the most
// significant one (byte 15 first, down to byte 0). Equal tags keep their insertion order.
//
// Handles
// -------
// EPOpen copies the caller's buffer into a new handle, which starts unparsed: its records
// are the opened ones followed by those EPAdd appended, in buffer order, and no list exists.
// That keeps the two common jobs cheap: a producer appends records (one reallocation each)
// and a consumer looks one record up with a single scan. The first EPGet given a cursor
// place, or the first EPAdd given an out-node place, parses the handle into a list of
// nodes sorted by tag order (one block of nodes, pointing into the buffers, no data copied);
// a handle never goes back to unparsed.
//
// Every call checks its handle (magic and checksum) and, for a cursor, the node (owner key
// and checksum), so a stale, foreign or scribbled-over handle or cursor gives
// MQ_ERROR_INVALID_HANDLE rather than being used.
//
// Pointer arguments are probed before use with the platform's IsBadReadPtr and IsBadWritePtr
// (platform/win/win.h: the system's on Windows, a null test on Linux, which has no safe probe
// of arbitrary memory); a probe of 0 bytes always passes. Each call runs under the platform's
// fault guard (platform/win/fault_guard.h): a fault inside it returns MQ_ERROR. On Windows
// that is any structured exception (an access violation through a pointer that passed its
// probe, ...) or C++ exception; on Linux a C++ exception only, and no signal is handled.
//
// Nothing is printed and nothing ends the process: every failure is a returned status.
//
// Threads: no locks and no shared state. A handle and its cursors belong to one thread at a
// time.
#pragma once

#include <cstdint>

#include "platform/msmq/mqtypes.h"

/// Marks a live handle. Nothing special about the value, except that it is easily
/// recognised and shows a byte-order mismatch.
constexpr uint32_t EP_HANDLE_MAGIC = 0x1DF8E2E4u;

/// Size of a record's header: the size word and the tag.
constexpr uint32_t EP_RECORD_HEADER_SIZE = 20;

// Statuses of this library beside MSMQ's MQ_OK, MQ_ERROR, MQ_ERROR_INVALID_PARAMETER,
// MQ_ERROR_INVALID_HANDLE and MQ_ERROR_USER_BUFFER_TOO_SMALL.
constexpr HRESULT EP_ERROR_BAD_BUFFER = static_cast<HRESULT>(0xC00E0101);  ///< EPOpen: not a record sequence
constexpr HRESULT EP_ERROR_NO_RECORD = static_cast<HRESULT>(0xC00E0102);   ///< EPGet: no (further) record
constexpr HRESULT EP_ERROR_NO_MEMORY = static_cast<HRESULT>(0xC00E0103);   ///< an allocation failed

/// EPGet modes.
enum : uint32_t {
    EP_GET_CURRENT = 0,   ///< the record at the cursor
    EP_GET_NEXT = 1,      ///< the record after the cursor, or the first for a null cursor
    EP_GET_NEXT_TAG = 2,  ///< the next record whose tag equals *tagPlace
};

/// One record of a parsed handle. The checksum is the 32-bit sum of the fields before it,
/// read as consecutive 32-bit words (a pointer is two words here).
struct EPNode {
    uint32_t ownerKey;  ///< the owning handle's ownerKey
    EPNode *next;
    EPNode *prev;
    GUID tag;
    const uint8_t *data;
    uint32_t dataSize;  ///< record size minus 20
    uint32_t ownsNode;  ///< 1: allocated alone, freed on close; 0: part of nodeBlock
    uint32_t ownsData;  ///< 1: data is the node's own copy; 0: it points into a handle buffer
    uint32_t checksum;
};

/// A caller's position in a parsed handle; null before the first record and past the last.
typedef EPNode *EPCursor;

/// The state behind a handle. The checksum is the 32-bit sum of the fields before it, as for
/// EPNode; every change of a field recomputes it.
struct EPHandle {
    uint32_t magic;     ///< EP_HANDLE_MAGIC
    uint32_t ownerKey;  ///< (handle address + ~address of the buffer given to EPOpen), low 32 bits
    EPNode *first;      ///< sorted list; null while unparsed or empty
    uint32_t parsed;    ///< 0 unparsed, 1 parsed
    uint8_t *flatData;  ///< private copy of the opened buffer
    uint32_t flatSize;
    uint8_t *addedData;  ///< records appended while unparsed, in the buffer format; or null
    uint32_t addedSize;
    EPNode *nodeBlock;  ///< the nodes of flatData's and addedData's records; null until parsed
    uint32_t checksum;
};

/// Opens a handle on a copy of `length` bytes at `buffer` (null is allowed with length 0).
/// On success *place holds the new, unparsed handle.
/// Statuses, in the order checked: MQ_ERROR_INVALID_PARAMETER (place null, or buffer null
/// with a length), EP_ERROR_BAD_BUFFER (not a valid record sequence), EP_ERROR_NO_MEMORY;
/// MQ_OK.
MqStatus EPOpen(EPHandle **place, const void *buffer, uint32_t length);

/// Adds a record of `length` bytes of `data` under `tag`.
/// Unparsed handle and no outNode: the record is appended after all others and the handle
/// stays unparsed. With outNode the handle is parsed first (when it is not yet); then the
/// data are copied into a node of their own, inserted after every record of an equal tag,
/// and the node is stored in *outNode (when given), ready to serve as a cursor.
/// Statuses: MQ_ERROR_INVALID_HANDLE; MQ_ERROR_INVALID_PARAMETER (tag null, data null with a
/// length); EP_ERROR_NO_MEMORY (also for a record whose size would not fit 32 bits);
/// MQ_ERROR (parsing found a handle that already has nodes); MQ_OK.
MqStatus EPAdd(EPHandle *handle, const GUID *tag, const void *data, uint32_t length, EPCursor *outNode);

/// Finds a record and returns its tag, data and size.
///   cursorPlace  in/out or null. Given, it parses the handle and is moved to the record
///                reached (null past the end) before anything else is decided.
///   tagPlace     16 bytes, in (the tag sought by EP_GET_NEXT_TAG) and out (the found tag), or null.
///   destination  room for *lengthPlace bytes, or null.
///   lengthPlace  in: room at destination; out: the record's data size. Or null.
/// Without a cursor place on an unparsed handle, the opened records are scanned in buffer
/// order (records appended since EPOpen are not seen): EP_GET_NEXT takes the first,
/// EP_GET_NEXT_TAG the first with an equal tag. With a cursor, records come in tag order;
/// EP_GET_NEXT_TAG steps past smaller tags and stops on the first tag not below the one
/// sought, which must equal it.
/// Statuses: MQ_ERROR_INVALID_HANDLE (handle, or node at the cursor: of another handle or
/// damaged); MQ_ERROR_INVALID_PARAMETER (mode unknown; EP_GET_CURRENT with a null cursor;
/// EP_GET_NEXT_TAG without tagPlace; destination without lengthPlace, or null with room);
/// EP_ERROR_NO_RECORD (none found; for EP_GET_NEXT_TAG the cursor rests on the record after
/// where the tag would be); MQ_ERROR_USER_BUFFER_TOO_SMALL (*lengthPlace holds the data
/// size; tag and cursor are written, no data copied); EP_ERROR_NO_MEMORY, MQ_ERROR (from
/// parsing); MQ_OK.
MqStatus EPGet(EPHandle *handle, uint32_t mode, EPCursor *cursorPlace, GUID *tagPlace, void *destination,
               uint32_t *lengthPlace);

/// Writes all records into `destination` as one buffer: an unparsed handle gives the opened
/// records then the appended ones, a parsed one every record in tag order.
/// *lengthPlace: in, the room at destination; out, the bytes needed.
/// Statuses: MQ_ERROR_INVALID_HANDLE; MQ_ERROR_INVALID_PARAMETER (lengthPlace null,
/// destination null with room); MQ_ERROR_USER_BUFFER_TOO_SMALL (nothing copied, the needed
/// size is in *lengthPlace); EP_ERROR_NO_MEMORY (the records would exceed 4 GiB); MQ_OK.
MqStatus EPGetBuffer(EPHandle *handle, void *destination, uint32_t *lengthPlace);

/// Frees the handle in *place with its records and nodes and sets *place to null; every
/// cursor of it is stale from then on. A second EPClose on the same place gives
/// MQ_ERROR_INVALID_HANDLE.
/// Statuses: MQ_ERROR_INVALID_PARAMETER (place null), MQ_ERROR_INVALID_HANDLE, MQ_OK.
MqStatus EPClose(EPHandle **place);
