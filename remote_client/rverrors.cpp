// Message table, report sinks and printed blocks of the Remote queue client.
#include "remote_client/rverrors.h"

#include <cstdarg>
#include <cstdio>

#include "platform/win/winsock.h"

namespace {

// Turns failure numbers and socket error codes into text and passes finished reports to two
// replaceable sinks, which by default print blocks on standard output. A numbered failure goes
// from ReportMessage, which looks up and formats the text, through ReportError to errorSink;
// functions that pass the failure on go through ReportCaller to callerSink. The sink pointers are
// the only state that can change here. The table is positional: message n sits at index n - 1, so
// inserting or reordering entries renumbers the messages that callers ask for.
const char *const messageTable[RV_ERROR_COUNT] = {
    "Cursor moved past end of byte array expected %#x found %#x",
    "ByteArray too short expected %#x found = %#x",
    "Invalid ByteArray size specified found %d",
    "ByteArray MaxSize error expected %#x found %#x",
    "ByteArray NewSize error expected %#x found %#x",
    "ByteArray could not allocate %#x bytes",
    "Unsupported Vartype %d",
    "Wrong message version expected %#x found %#x",
    "Out of boundary in prop array",
    "Unsupported property ID %d",
    "Unsupported property type %d",
    "Unsupported API Parameter %d",
    "Different properties order",
    "Wrong VT_CLSID property size expected %d found %d",
    "No CorvaneMQ Server found, check that the environment variable RV_DEFAULT_GW is defined",
    "No port number found, check that the environment variable RV_DEFAULT_PORT is defined",
    "Socket create failed",
    "Socket gethostbyname failed for server %.50s",
    "Could not establish connection to CorvaneMQ Server",
    "Error in byte count when sending msg expected %d found %d",
    "Split send message is of size 0",
    "Error could not send message to socket",
    "Error in byte count while reading message size found %d",
    "Error in byte count reading rest of message expected %d found %d",
    "Error could not receive message from socket",
    "Connection node could not be allocated",
    "Could not get username",
    "Could not get modulename",
    "Modulename buffer to small expected %d found %d",
    "Client logon to CorvaneMQ Server failed, return code %#x",
    "Could not handle SIGSEGV",
    "Could not set SIGSEGV",
    "DomainName/UserName/Password are invalid",
    "unknown error",
};

struct SocketErrorName {
    int code;
    const char *name;
};

// Searched from front to back by code, so the order of entries carries no meaning and gaps between
// codes are harmless.
const SocketErrorName socketErrorNames[] = {
    {10004, "WSAEINTR"},           {10009, "WSAEBADF"},           {10013, "WSAEACCES"},
    {10014, "WSAEFAULT"},          {10022, "WSAEINVAL"},          {10024, "WSAEMFILE"},
    {10035, "WSAEWOULDBLOCK"},     {10036, "WSAEINPROGRESS"},     {10037, "WSAEALREADY"},
    {10038, "WSAENOTSOCK"},        {10039, "WSAEDESTADDRREQ"},    {10040, "WSAEMSGSIZE"},
    {10041, "WSAEPROTOTYPE"},      {10042, "WSAENOPROTOOPT"},     {10043, "WSAEPROTONOSUPPORT"},
    {10044, "WSAESOCKTNOSUPPORT"}, {10045, "WSAEOPNOTSUPP"},      {10046, "WSAEPFNOSUPPORT"},
    {10047, "WSAEAFNOSUPPORT"},    {10048, "WSAEADDRINUSE"},      {10049, "WSAEADDRNOTAVAIL"},
    {10050, "WSAENETDOWN"},        {10051, "WSAENETUNREACH"},     {10052, "WSAENETRESET"},
    {10053, "WSAECONNABORTED"},    {10054, "WSAECONNRESET"},      {10055, "WSAENOBUFS"},
    {10056, "WSAEISCONN"},         {10057, "WSAENOTCONN"},        {10058, "WSAESHUTDOWN"},
    {10059, "WSAETOOMANYREFS"},    {10060, "WSAETIMEDOUT"},       {10061, "WSAECONNREFUSED"},
    {10062, "WSAELOOP"},           {10063, "WSAENAMETOOLONG"},    {10064, "WSAEHOSTDOWN"},
    {10065, "WSAEHOSTUNREACH"},    {10066, "WSAENOTEMPTY"},       {10067, "WSAEPROCLIM"},
    {10068, "WSAEUSERS"},          {10069, "WSAEDQUOT"},          {10070, "WSAESTALE"},
    {10071, "WSAEREMOTE"},         {10091, "WSASYSNOTREADY"},     {10092, "WSAVERNOTSUPPORTED"},
    {10093, "WSANOTINITIALISED"},  {10101, "WSAEDISCON"},         {11001, "WSAHOST_NOT_FOUND"},
    {11002, "WSATRY_AGAIN"},       {11003, "WSANO_RECOVERY"},     {11004, "WSANO_DATA"},
};

}  // namespace

// Both pointers start with the address of a function, a constant initialization, so reports
// already work while other files' static objects are being constructed.
ErrorSinkFunction errorSink = PrintError;
CallerSinkFunction callerSink = PrintCaller;

const char *GetErrorText(uint32_t number) {
    // Zero has to be caught before the subtraction below, where it would wrap to 4294967295. Both
    // 0 and 40 become 34 and select index 33, the last entry, which has no placeholders.
    if (number == 0 || number > RV_ERROR_COUNT) number = RV_ERROR_COUNT;
    return messageTable[number - 1];
}

void ReportError(const char *text, const char *systemName, const char *function, int32_t line, const char *file,
                 const char *buildDate, const char *buildTime, const char *sourceDate) {
    if (errorSink != nullptr) errorSink(text, systemName, function, line, file, buildDate, buildTime, sourceDate);
}

void ReportCaller(const char *function, int32_t line, const char *file, const char *buildDate,
                  const char *buildTime, const char *sourceDate) {
    if (callerSink != nullptr) callerSink(function, line, file, buildDate, buildTime, sourceDate);
}

// The compiler does not match the trailing arguments against the table text, so each call must
// supply the types and order its message expects: message 18 takes one string, message 20 two
// ints. Arguments left over when the number falls back to "unknown error" are ignored.
void ReportMessage(uint32_t number, const char *systemName, const char *function, int32_t line, const char *file,
                   const char *buildDate, const char *buildTime, const char *sourceDate, ...) {
    // Holds 99 characters and the terminator; vsnprintf cuts longer text. Message 18 fits even
    // with a long server name: 39 fixed characters plus at most 50 from %.50s make 89.
    char text[100];
    va_list args;
    va_start(args, sourceDate);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vsnprintf(text, sizeof(text), GetErrorText(number), args);
#pragma GCC diagnostic pop
    va_end(args);
    // The sink receives a pointer into this stack buffer, so a replacement sink must copy the text
    // if it needs it after returning.
    ReportError(text, systemName, function, line, file, buildDate, buildTime, sourceDate);
}

void PrintError(const char *text, const char *systemName, const char *function, int32_t line, const char *file,
                const char *buildDate, const char *buildTime, const char *sourceDate) {
    // The text is an argument and not the format, so a percent sign in it prints as it is. The
    // line number is widened to long to match %ld.
    std::printf("Gwxstub Error: %s (%s)\r\nIn function: %s on line %ld of file %s.\r\nSource date %s Compiled on %s %s\r\n",
                text, systemName, function, static_cast<long>(line), file, sourceDate, buildDate, buildTime);
}

void PrintCaller(const char *function, int32_t line, const char *file, const char *buildDate, const char *buildTime,
                 const char *sourceDate) {
    std::printf("Called from function: %s on line %ld of file %s.\r\nSource date %s Compiled on %s %s\r\n", function,
                static_cast<long>(line), file, sourceDate, buildDate, buildTime);
}

// Returns pointers to string literals, so a name stays valid after later socket calls. For
// example, 10061 gives "WSAECONNREFUSED", while an unlisted code such as 0 falls through to
// "SYS_ERROR_UNKNOWN".
const char *GetSocketErrorNameOf(int code) {
    for (const SocketErrorName &entry : socketErrorNames)
        if (entry.code == code) return entry.name;
    return GetSystemErrorName(static_cast<uint32_t>(code));
}

// Reads the thread's last error at the moment of the call, so fetch the name before any cleanup
// that may replace that error; EstablishConnection does so ahead of CloseConnection.
const char *GetSocketErrorName() { return GetSocketErrorNameOf(WSAGetLastError()); }

const char *GetSystemErrorName(uint32_t) { return "SYS_ERROR_UNKNOWN"; }
