// Reading a status in the forms the programs print it, and the explain command.
#include "explain/status_explain.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace explain {

namespace {

// The cast matters because isspace is undefined for a negative int other than EOF, and a pasted
// line may hold bytes above 0x7F, which a signed char turns negative. The same cast stands before
// the other character tests below.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The last word of a pasted line, without the punctuation that follows a status in one.
std::string LastWord(const std::string &text) {
    // The scan runs backwards because the programs print the status at the end of a line. Here end
    // is one past the last kept character, so text[end - 1] is read only after the test for end >
    // 0.
    size_t end = text.size();
    // Blanks and the three punctuation marks are dropped in any mix and number: "2085l(0x825). "
    // loses its blank and then its period. Text made of nothing else brings end down to 0.
    while (end > 0 && (IsBlank(text[end - 1]) || text[end - 1] == ',' || text[end - 1] == '.' || text[end - 1] == ';'))
        --end;
    // Only a blank ends the walk, so punctuation inside the word stays part of it. In "MQOPEN
    // failed, 2085l(0x825)" it stops after the blank that follows the comma and keeps
    // "2085l(0x825)".
    size_t begin = end;
    while (begin > 0 && !IsBlank(text[begin - 1])) --begin;
    // With end at 0 this is substr(0, 0), an empty string, which FindStatus reports as "no status
    // given".
    return text.substr(begin, end - begin);
}

// The test is a plain C function pointer so that isdigit and isxdigit can be passed as they are.
// Each answers with some nonzero int for a match, hence the comparison with 0 rather than with 1.
bool AllOf(const std::string &text, int (*test)(int)) {
    // Empty text fails although no character breaks the test. ReadHex and ReadDecimal rely on
    // this: the "-" case and an empty part such as the inside of "5()" would otherwise reach
    // std::stoul or std::stoull, which throw when there are no digits to convert.
    if (text.empty()) return false;
    for (char c : text)
        if (test(static_cast<unsigned char>(c)) == 0) return false;
    return true;
}

// Up to 8 hex digits.
bool ReadHex(const std::string &digits, uint32_t &value) {
    // Both checks must come before the conversion. Eight hex digits at most fill 32 bits, so stoul
    // cannot go out of range and the cast drops nothing, and the digit test keeps out the leading
    // blanks, signs and second "0x" that stoul would accept by itself.
    if (digits.size() > 8 || !AllOf(digits, isxdigit)) return false;
    value = static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
    return true;
}

// Unsigned 32-bit decimal, or its signed form (an HRESULT printed as a negative long).
bool ReadDecimal(std::string digits, uint32_t &value) {
    // The sign is taken off first, leaving digits alone for the checks that follow. The parameter
    // is a copy, so erasing from it does not touch the caller's word.
    bool negative = !digits.empty() && digits[0] == '-';
    if (negative) digits.erase(0, 1);
    // Ten digits are enough for 4294967295, the largest 32-bit value, and keep stoull far from
    // overflow. Leading zeros count too, so a number padded to eleven digits is refused.
    if (digits.size() > 10 || !AllOf(digits, isdigit)) return false;
    unsigned long long magnitude = std::stoull(digits);
    // Ten digits can still exceed 32 bits, so the range is checked on the 64-bit magnitude. A
    // negative number may go down to -2147483648, whose magnitude is 0x80000000, and a positive
    // one up to 0xFFFFFFFF.
    if (negative ? magnitude > 0x80000000ull : magnitude > 0xFFFFFFFFull) return false;
    // Subtracting from 2^32 gives the two's complement bits of the signed form: for -1072824317,
    // 4294967296 - 1072824317 = 3222142979, which is 0xc00e0003. For "-0" the difference is 2^32
    // itself, which the cast brings back to 0.
    value = static_cast<uint32_t>(negative ? 0x100000000ull - magnitude : magnitude);
    return true;
}

// Tells a name from a number by its shape alone, without looking in the table. The first character
// must be a letter, so "2085l" and "0x825" fail, but bare hex such as "c00e0003" passes, which is
// why FindStatus also tests for hex.
bool IsNameWord(const std::string &word) {
    if (word.empty() || std::isalpha(static_cast<unsigned char>(word[0])) == 0) return false;
    for (char c : word)
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_') return false;
    return true;
}

// Compares a table name with a typed word, ignoring case; the whole name has to match, so
// "MQ_ERROR" does not bring up MQ_ERROR_PROPERTY and the other names that begin with it.
bool SameNoCase(const char *a, const std::string &b) {
    // Equal lengths are what allow the loop to index both strings by b.size() without running past
    // the end of a.
    if (std::strlen(a) != b.size()) return false;
    for (size_t i = 0; i < b.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// A number in any printed form: "0xHEX", "DECIMAL" with or without the "l" of ReportFatal,
// "DECIMALl(0xHEX)", or bare hex with a letter in it ("c00e0003").
bool ReadNumber(const std::string &word, uint32_t &value, std::string &problem) {
    // Splits the double form that ReportFatal prints. A found '(' also proves that the word is not
    // empty, so back() may be called.
    size_t open = word.find('(');
    if (open != std::string::npos && word.back() == ')') {
        uint32_t second = 0;
        // Each half goes through this same function, so either may be in any accepted form. For
        // "2085l(0x825)" the halves are "2085l" and "0x825": the length size - open - 2 leaves out
        // both parentheses. If a half cannot be read, the inner call has already set problem.
        if (!ReadNumber(word.substr(0, open), value, problem) ||
            !ReadNumber(word.substr(open + 1, word.size() - open - 2), second, problem))
            return false;
        // Two readable numbers that disagree, as in "2085l(0x826)", are refused rather than one of
        // them being chosen, since a mistyped or badly pasted half would otherwise explain the
        // wrong status.
        if (value != second) problem = "its two numbers differ";
        return value == second;
    }
    std::string digits = word;
    // The suffix is the "l" of a printed long. It is no hex digit, so removing it cannot change a
    // hex value, and the size test keeps a lone "l" from becoming empty text.
    if (digits.size() > 1 && (digits.back() == 'l' || digits.back() == 'L')) digits.pop_back();
    bool read = false;
    // The order of the tests settles what ambiguous digits mean. After an explicit "0x", a run of
    // plain digits is taken as decimal, so "2085" is 2085 and not 0x2085, and hex is tried last,
    // for words such as "c00e0003". A bare "0x" is too short for the first branch and fails in the
    // last one, because 'x' is no hex digit.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        read = ReadHex(digits.substr(2), value);
    else if (AllOf(digits, isdigit) || (digits.size() > 1 && digits[0] == '-'))
        read = ReadDecimal(digits, value);
    else
        read = ReadHex(digits, value);
    if (!read) problem = "not a status number or name (decimal, 0xHEX, or a name such as MQ_ERROR)";
    return read;
}

// The scan does not stop at the first match, because one number can belong to two families: 0 adds
// MQ_OK and then MQRC_NONE, in table order. Matches are appended, so the caller must hand in an
// emptied vector. The pointers lead into the table itself and nothing has to free them.
void FindValue(uint32_t value, std::vector<const StatusExplanation *> &found) {
    for (const StatusExplanation &entry : StatusTable())
        if (entry.value == value) found.push_back(&entry);
}

// Gives the words that end an entry's heading line. A new family needs a case here and a decision
// in HexFirst on how its numbers are shown.
const char *FamilyText(StatusFamily family) {
    switch (family) {
    case StatusFamily::MSMQ: return "an MSMQ-style status";
    case StatusFamily::COORDINATOR: return "a transaction coordinator (COM) status";
    case StatusFamily::MQI: return "an MQI reason code";
    case StatusFamily::WINDOWS: return "a Windows error code";
    case StatusFamily::WINSOCK: return "a Winsock error";
    }
    // Reached only for a value that is none of the enumerators. The text is empty rather than null
    // because PrintExplanation passes it to a %s.
    return "";
}

// One labelled paragraph, its words wrapped to a terminal's 79 columns under the label.
void PrintParagraph(FILE *out, const char *label, const std::string &text) {
    constexpr size_t kWidth = 79;
    // Continuation lines are indented by the label's own width. Both labels used by
    // PrintExplanation are 17 characters long, so their texts line up and leave 62 columns for
    // words.
    const std::string indent(std::strlen(label), ' ');
    std::string line = label;
    // The position moves only at the end of the body, to just after the blank that was found.
    // Empty text skips the loop, and the label is then printed alone.
    for (size_t at = 0; at < text.size();) {
        // For the last word find returns npos, which min turns into the text's size. The position
        // then becomes size + 1, which ends the loop.
        size_t end = std::min(text.find(' ', at), text.size());
        std::string word = text.substr(at, end - at);
        // A line longer than the indent already holds a word. The label ends in its own blank, so
        // the first word of a line gets no separator before it.
        bool hasWord = line.size() > indent.size();
        // The 1 is the separating blank, so a line of exactly 79 characters is still allowed.
        // Without hasWord, a word too long for the width would print an empty label line first;
        // with it, such a word goes on a line by itself, unsplit and past the margin.
        if (hasWord && line.size() + 1 + word.size() > kWidth) {
            std::fprintf(out, "%s\n", line.c_str());
            line = indent;
            hasWord = false;
        }
        if (hasWord) line += ' ';
        line += word;
        at = end + 1;
    }
    // The loop prints a line only when the next word does not fit, so the last line is still
    // waiting here.
    std::fprintf(out, "%s\n", line.c_str());
}

// MSMQ and coordinator statuses are HRESULTs, whose high bits make the decimal form long and hard
// to recognise; MQI, Windows and Winsock codes are known by their short decimal numbers.
bool HexFirst(StatusFamily family) { return family == StatusFamily::MSMQ || family == StatusFamily::COORDINATOR; }

}  // namespace

StatusLookup FindStatus(const std::string &text, std::vector<const StatusExplanation *> &found,
                        std::string &problem) {
    // Clearing first lets a caller reuse the vector and guarantees that it is empty after a
    // MALFORMED or UNKNOWN result. In contrast, problem is written only when the text is
    // malformed.
    found.clear();
    std::string word = LastWord(text);
    // Unwraps a name printed in parentheses, as in "(WSAECONNREFUSED)". The first character has to
    // be '(', so "2085l(0x825)" keeps its parentheses for ReadNumber, and "()" is left as it is
    // and ends up malformed.
    if (word.size() > 2 && word.front() == '(' && word.back() == ')') word = word.substr(1, word.size() - 2);
    if (word.empty()) {
        problem = "no status given";
        return StatusLookup::MALFORMED;
    }
    // A word such as "c00e0003" has the shape of a name, so this test sends it to the number
    // branch. No table name is lost by that, since each holds an underscore or a letter outside
    // a-f; a new name spelled only with hex digits could not be found by name.
    bool hexWord = AllOf(word, isxdigit);
    if (IsNameWord(word) && !hexWord) {
        for (const StatusExplanation &entry : StatusTable())
            if (SameNoCase(entry.name, word)) found.push_back(&entry);
        // A well-shaped word that matches no name is unknown, not malformed. A pasted line that
        // ends in an ordinary word, such as "MQOPEN failed", therefore gives UNKNOWN.
        return found.empty() ? StatusLookup::UNKNOWN : StatusLookup::FOUND;
    }
    uint32_t value = 0;
    // The value counts only when this returns true: after differing numbers it still holds the
    // first of the two.
    if (!ReadNumber(word, value, problem)) return StatusLookup::MALFORMED;
    FindValue(value, found);
    return found.empty() ? StatusLookup::UNKNOWN : StatusLookup::FOUND;
}

// Puts the form a reader will recognise first and the other in parentheses:
// "MQ_ERROR_QUEUE_NOT_FOUND: 0xc00e0003 (3222142979), an MSMQ-style status", but
// "MQRC_UNKNOWN_OBJECT_NAME: 2085 (0x825), an MQI reason code". Either number can be given back to
// the explain command.
void PrintExplanation(FILE *out, const StatusExplanation &entry) {
    if (HexFirst(entry.family))
        std::fprintf(out, "%s: 0x%08x (%u), %s\n", entry.name, entry.value, entry.value, FamilyText(entry.family));
    else
        std::fprintf(out, "%s: %u (0x%x), %s\n", entry.name, entry.value, entry.value, FamilyText(entry.family));
    // The closing period is added here, so the table's texts must end without one. Neither text
    // may be null, because a std::string cannot be built from a null pointer.
    PrintParagraph(out, "  What it means: ", std::string(entry.meaning) + ".");
    PrintParagraph(out, "  What to do:    ", std::string(entry.action) + ".");
}

// The texts are handled one by one, and a bad one does not stop the rest. Each pointer must lead
// to a terminated string, since it is turned into a std::string for FindStatus.
int ExplainMain(const std::vector<const char *> &texts, FILE *out, FILE *err) {
    if (texts.empty()) {
        std::fprintf(err, "wendmark-queues: explain needs a status, such as 0xc00e0003 or 2085\n");
        return 2;
    }
    // Holds the worst result so far. Malformed text sets 2 outright, while an unknown status sets
    // 1 only over a 0, so the order of the arguments does not change the exit code.
    int exitCode = 0;
    // Lives across all the texts, not one text, so that the blank line also separates the entries
    // of different arguments.
    bool first = true;
    for (const char *text : texts) {
        std::vector<const StatusExplanation *> found;
        std::string problem;
        StatusLookup lookup = FindStatus(text, found, problem);
        if (lookup == StatusLookup::MALFORMED) {
            std::fprintf(err, "wendmark-queues: explain '%s': %s\n", text, problem.c_str());
            exitCode = 2;
        } else if (lookup == StatusLookup::UNKNOWN) {
            std::fprintf(err, "wendmark-queues: explain '%s': no explanation of this status\n", text);
            if (exitCode == 0) exitCode = 1;
        }
        // Runs after a failed lookup too, where found is empty and nothing is printed. The blank
        // line goes before each entry but the first, so none trails at the end; "explain 0" alone
        // prints two entries with one blank line between them.
        for (const StatusExplanation *entry : found) {
            if (!first) std::fputc('\n', out);
            first = false;
            PrintExplanation(out, *entry);
        }
    }
    return exitCode;
}

}  // namespace explain
