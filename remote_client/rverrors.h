// Numbered error reports of the Remote queue client: the message table, the two report
// sinks, the printed error and caller blocks, and the names of Winsock and system errors.
//
// A failure is reported once where it is found (RV_REPORT_ERROR or RV_REPORT_MESSAGE: one
// "Gwxstub Error: " block) and once more by every function that passes it on
// (RV_REPORT_CALLER: one "Called from function: " block each). Reporting never fails and
// never ends the process; the caller returns false or a failure status.
//
// Every block names its source location: the function (__func__), the line, the source
// file as the build names it with the library's version tag, the build date and time, and
// the date of the file's last change. A reporting source file gets RV_SOURCE_FILE (its name,
// such as GWXSTUB\bytear) and RV_SOURCE_DATE (as "Mon Dec  8 15:45:13 1997") from the build:
// remote_client/CMakeLists.txt sets both per file with rv_stamp_source().
#pragma once

#include <cstdint>

/// Number of entries in the message table; entry 34 also answers every unknown number.
constexpr uint32_t RV_ERROR_COUNT = 34;
/// Appended, without a blank, to the file name in every report.
#define RV_VERSION_TAG "(V1.0 (Build 22))"

/// The text of message `number` (1 to 33); "unknown error" for 0 and for 34 and above.
const char *GetErrorText(uint32_t number);

typedef void (*ErrorSinkFunction)(const char *text, const char *systemName, const char *function, int32_t line,
                                  const char *file, const char *buildDate, const char *buildTime,
                                  const char *sourceDate);
typedef void (*CallerSinkFunction)(const char *function, int32_t line, const char *file, const char *buildDate,
                                   const char *buildTime, const char *sourceDate);

/// Where the blocks go: initially PrintError and PrintCaller; null drops that kind of block.
/// Nothing in the system changes them; a host program may take the reports over.
extern ErrorSinkFunction errorSink;
extern CallerSinkFunction callerSink;

/// Hands the eight values to errorSink (when not null).
void ReportError(const char *text, const char *systemName, const char *function, int32_t line, const char *file,
                 const char *buildDate, const char *buildTime, const char *sourceDate);
/// Hands the six values to callerSink (when not null).
void ReportCaller(const char *function, int32_t line, const char *file, const char *buildDate,
                  const char *buildTime, const char *sourceDate);
/// Formats message `number` of the table with the arguments into a 100-character text and
/// reports it with ReportError.
void ReportMessage(uint32_t number, const char *systemName, const char *function, int32_t line, const char *file,
                   const char *buildDate, const char *buildTime, const char *sourceDate, ...);

/// One error block on standard output, with "\r\n" line ends:
/// "Gwxstub Error: TEXT (SYSTEMNAME)\r\nIn function: F on line N of file FILE.\r\n"
/// "Source date SOURCEDATE Compiled on BUILDDATE BUILDTIME\r\n"
void PrintError(const char *text, const char *systemName, const char *function, int32_t line, const char *file,
                const char *buildDate, const char *buildTime, const char *sourceDate);
/// One caller block: "Called from function: F on line N of file FILE.\r\n" and the date line.
void PrintCaller(const char *function, int32_t line, const char *file, const char *buildDate, const char *buildTime,
                 const char *sourceDate);

/// The Winsock name of the calling thread's last socket error ("WSAECONNREFUSED", ...);
/// GetSystemErrorName of the code when Winsock has no name for it.
const char *GetSocketErrorName();
/// The Winsock name of `code`, or GetSystemErrorName(code).
const char *GetSocketErrorNameOf(int code);
/// "SYS_ERROR_UNKNOWN", for every code.
const char *GetSystemErrorName(uint32_t code);

// The location of the statement that uses it; see the file comment for the two build values.
#define RV_LOCATION __func__, __LINE__, RV_SOURCE_FILE RV_VERSION_TAG, __DATE__, __TIME__, RV_SOURCE_DATE

/// Reports a ready text (a message without placeholders, or one formatted by the caller).
#define RV_REPORT_ERROR(text, systemName) ReportError((text), (systemName), RV_LOCATION)
/// Reports message `number` formatted with the arguments that follow.
#define RV_REPORT_MESSAGE(number, systemName, ...) ReportMessage((number), (systemName), RV_LOCATION, ##__VA_ARGS__)
/// The caller block of a function that passes a failure on.
#define RV_REPORT_CALLER() ReportCaller(RV_LOCATION)
