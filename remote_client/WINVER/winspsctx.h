// Process facts of the logon and the lock of the client-context list: the current user's
// name, the identification of the calling process and thread, and the list mutex.
//
// GetUserName and GetProcessIdentification return true, or false after their report
// (message 27, 28 or 29; rverrors.h). The lock functions cannot fail in a way the caller
// could handle; the mutex comes into being exactly once per process, also when several
// threads take the lock for the first time together.
#pragma once

#include <cstdint>

#include "platform/win/win.h"

/// The current user's login name into buffer; *size in: its room in characters, out: as
/// GetUserNameA gives it (the length with the terminator). Message 27 when it fails.
bool GetUserName(char *buffer, DWORD *size);

/// The identification "NAME(PPPP-TTTT)" of the program and the calling thread: the base
/// name of the program file without its extension, then the process id and the thread id
/// as at least four upper-case hex digits. The whole text, terminator included, fits in
/// `length` characters: the name takes at most length - 13 characters, fewer when an id
/// needs more than four digits. Message 28 when the program path is unknown, 29 when
/// length is below 24.
bool GetProcessIdentification(char *buffer, uint32_t length);

/// The text GetProcessIdentification writes, for a given program path and ids. False,
/// without a report, when length is below 24.
bool FormatProcessIdentification(const char *programPath, DWORD processId, DWORD threadId, char *buffer,
                                 uint32_t length);

/// Smallest buffer that GetProcessIdentification accepts.
constexpr uint32_t RV_MIN_IDENTIFICATION_LENGTH = 24;

/// Takes the context-list mutex, waiting without a time-out; creates it on first use.
void lockClientList();
/// Releases the context-list mutex.
void unlockClientList();
