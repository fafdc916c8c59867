// ByteArray: the growable byte buffer with one read/write cursor on which every request
// frame is built and into which every reply frame is received.
//
// Numbers are stored as their bytes lie in memory; callers convert to network order first.
// Every operation returns true on success and false after it has printed its report (see
// rverrors.h); a failed read leaves the cursor where it was, a failed add leaves the array
// unchanged. One array belongs to one call on one thread.
//
// Capacity grows to the larger of the new size and capacity + 16; the first allocation is
// exact; shrinking keeps the storage. Bytes that become content by growing are zero.
#pragma once

#include <cstdint>

struct ByteArray {
    uint8_t *buffer;   // null while nothing is allocated
    uint32_t size;     // the content: what the transport sends
    uint32_t maxSize;  // capacity of buffer
    uint32_t growBy;   // 0 in a new array, 16 after the first BASetSize
    uint32_t cursor;   // next read or write, from the start of buffer
};

/// All fields zero; no storage.
void BAInit(ByteArray &array);
/// Releases the storage, then as BAInit.
void BAFree(ByteArray &array);
uint32_t BAGetSize(const ByteArray &array);
uint32_t BAGetCursor(const ByteArray &array);
uint8_t *BAGetBuffer(const ByteArray &array);

/// Sets the content length to n; 0 releases the storage and keeps the cursor.
/// Reports 6 (allocation failed), or the guards 4 and 5.
bool BASetSize(ByteArray &array, uint32_t n);
/// BASetSize for a caller that writes every byte that becomes content next (a frame received
/// into the array): those bytes are left as they are, not zeroed, so that a large reply is
/// not written twice.
bool BASetSizeToFill(ByteArray &array, uint32_t n);
/// Moves the cursor to position (at most size); message 1 otherwise.
bool BASeek(ByteArray &array, uint32_t position);
/// BASeek to 0.
bool BAReset(ByteArray &array);

/// Copies length bytes at the cursor out and advances it; message 2 when fewer remain.
bool BAGetArray(ByteArray &array, void *destination, uint32_t length);
bool BAGetDWord(ByteArray &array, uint32_t *destination);
bool BAGetWord(ByteArray &array, uint16_t *destination);

/// Writes length bytes at the cursor, growing the content when the write ends beyond it,
/// and advances the cursor. An end beyond 32 bits fails with message 6 and changes nothing.
bool BAAddArray(ByteArray &array, const void *source, uint32_t length);
bool BAAddDWord(ByteArray &array, uint32_t value);
bool BAAddWord(ByteArray &array, uint16_t value);
