// Status explanations: the published name of a status that the programs print (MSMQ-style,
// transaction coordinator and COM, MQI reason, Windows and Winsock codes), what it means on
// this system, and what to do about it. Behind `wendmark-queues explain STATUS...`.
//
// The programs print a failed call as "MESSAGE, DECIMALl(0xHEX)" (ReportFatal), the Remote
// client's error blocks a Winsock name in parentheses and a logon's return code in hex, and
// WendmarkRemote a failed send's property statuses in bare hex ("Results = 0,400e0004,...").
// Each of those forms is read here as it is printed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace explain {

/// Where a status comes from; it decides how its number is shown (hex first for HRESULTs).
enum class StatusFamily { MSMQ, COORDINATOR, MQI, WINDOWS, WINSOCK };

struct StatusExplanation {
    uint32_t value;
    const char *name;     ///< the published name, such as MQ_ERROR_QUEUE_NOT_FOUND
    StatusFamily family;
    const char *meaning;  ///< what it means on this system
    const char *action;   ///< what to do
};

/// Every explanation there is, in the table's order.
const std::vector<StatusExplanation> &StatusTable();

enum class StatusLookup {
    FOUND,      ///< at least one explanation; the value may have several (0 is MQ_OK and MQRC_NONE)
    UNKNOWN,    ///< a well-formed status that the table does not hold
    MALFORMED,  ///< text that is no status in any printed form; `problem` says why
};

/// Reads one status as the programs print it and finds its explanations. Accepted:
/// "3222142979l", "3222142979", "-1072824317" (the signed form), "0xc00e0003", "c00e0003",
/// "3222142979l(0xc00e0003)" (both numbers must agree), a name in any case
/// ("MQ_ERROR_QUEUE_NOT_FOUND", "wsaeconnrefused", "(WSAECONNREFUSED)"), and a whole printed
/// line, of which the last word is read ("MQOPEN failed, 2085l(0x825)").
/// A run of decimal digits is decimal; hex needs "0x" or a letter a-f.
StatusLookup FindStatus(const std::string &text, std::vector<const StatusExplanation *> &found,
                        std::string &problem);

/// Writes the explanations of one entry: a heading line with name, number and family, then
/// "  What it means: ..." and "  What to do:    ...".
void PrintExplanation(FILE *out, const StatusExplanation &entry);

/// The explain command: each text explained on out, a blank line between two. Returns 0 when
/// every text was explained, 1 when one is unknown, 2 when one is malformed or none is given
/// (after a line on err); the other texts are explained all the same.
int ExplainMain(const std::vector<const char *> &texts, FILE *out, FILE *err);

}  // namespace explain
