// wendmark-sweep's command line, its usage text and the points it names.
#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "sweep/sweep.h"

namespace sweep {

namespace {

// Every program names the same store queues WM\sweep, WM\sweep_ss and WM\sweep_rs.
const ProgramInfo kPrograms[] = {
    {"native", "WendmarkNative", "WM\\sweep", "WM\\sweep_ss", "WM\\sweep_rs"},
    {"mqi", "WendmarkMqi", "QM\\WM\\sweep", "WM\\sweep_ss", "WM\\sweep_rs"},
    {"remote", "WendmarkRemote", "WM\\sweep", "WM\\sweep_ss", "WM\\sweep_rs"},
};

// getline gives no part for an empty text and none after a trailing separator, but keeps empty
// parts elsewhere: "1,2," gives 1 and 2, while "1,,2" gives an empty part in the middle, which the
// list readers refuse. An empty text gives an empty vector, refused by them as well.
std::vector<std::string> Split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
    return parts;
}

// Digits only, because strtoull alone would skip leading blanks and take a sign, turning "-1" into
// a huge number. Zero is refused too, which is what lets TransactionSwitches divide by a unit read
// here. *value is written only on success.
bool ReadCount(const std::string &text, uint32_t *value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    unsigned long long n = std::strtoull(text.c_str(), nullptr, 10);
    // errno catches what overflows unsigned long long, the last test what fits there but not in 32
    // bits: 4294967295 passes, 4294967296 does not.
    if (errno != 0 || n == 0 || n > UINT32_MAX) return false;
    *value = static_cast<uint32_t>(n);
    return true;
}

bool ReadPositive(const std::string &text, double *value) {
    char *end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // The end check refuses trailing text such as "5s". strtod also reads "inf" and "nan", and a
    // NaN would slip past v <= 0 because every ordered comparison with it is false, hence
    // isfinite.
    if (text.empty() || *end != '\0' || !std::isfinite(v) || v <= 0) return false;
    *value = v;
    return true;
}

// After a failure the list holds the values that came before the bad one, so a caller must not use
// it then. Duplicates are kept: "100,100" makes two points of the same size.
bool ReadCounts(const std::string &text, std::vector<uint32_t> *values) {
    values->clear();
    for (const std::string &part : Split(text, ',')) {
        uint32_t v = 0;
        if (!ReadCount(part, &v)) return false;
        values->push_back(v);
    }
    return !values->empty();
}

bool ReadPairings(const std::string &text, std::vector<Pairing> *pairings, std::string *error) {
    pairings->clear();
    for (const std::string &part : Split(text, ',')) {
        std::vector<std::string> sides = Split(part, ':');
        // An empty part, as in "native,,mqi", splits into no sides at all; without this test
        // sides[0] would read past the end. Three names, as in "native:mqi:remote", are refused
        // here too.
        if (sides.empty() || sides.size() > 2) {
            *error = "--pairs: '" + part + "' is not PROGRAM or SENDER:RECEIVER";
            return false;
        }
        // With a single name, front and back are the same string, so "mqi" puts that program on
        // both sides.
        const ProgramInfo *sender = FindProgram(sides[0]);
        const ProgramInfo *receiver = FindProgram(sides.back());
        if (sender == nullptr || receiver == nullptr) {
            *error = "--pairs: unknown program in '" + part + "' (native, mqi or remote)";
            return false;
        }
        pairings->push_back({sender, receiver});
    }
    if (pairings->empty()) *error = "--pairs: no pairing given";
    return !pairings->empty();
}

// The order given is kept and becomes the order in which PointsOf visits the types.
bool ReadTransactions(const std::string &text, std::vector<Transaction> *values) {
    values->clear();
    for (const std::string &part : Split(text, ',')) {
        if (part == "none") {
            values->push_back(Transaction::NONE);
        } else if (part == "internal") {
            values->push_back(Transaction::INTERNAL);
        } else if (part == "coordinated") {
            values->push_back(Transaction::COORDINATED);
        } else if (part == "single") {
            values->push_back(Transaction::SINGLE);
        } else {
            return false;
        }
    }
    return !values->empty();
}

bool ReadSync(const std::string &text, Sync *sync) {
    if (text == "zs") {
        *sync = Sync::SEND_THEN_RECEIVE;
    } else if (text == "zr") {
        *sync = Sync::RECEIVE_WHILE_SENDING;
    } else if (text == "none") {
        *sync = Sync::NONE;
    } else {
        return false;
    }
    return true;
}

// Every pairing must take every transaction type on both sides.
bool CheckTransactions(const SweepOptions &o, std::string *error) {
    for (const Pairing &p : o.pairings) {
        for (Transaction t : o.transactions) {
            std::vector<std::string> ignored;
            for (const ProgramInfo *side : {p.sender, p.receiver}) {
                // Called for its result alone: the switches are thrown away, and passing the unit
                // as the per-thread count too makes the quotient 1. This refuses "coordinated" for
                // a side other than native and "single" for mqi before anything is run.
                if (!TransactionSwitches(*side, t, o.unit, o.unit, &ignored)) {
                    *error = std::string("--transactions: ") + side->name + " has no " + TransactionName(t) +
                             " transactions";
                    return false;
                }
            }
        }
    }
    return true;
}

}  // namespace

// Takes the short or the full name, in exact case. The result points into the static table, so it
// stays valid for the whole run and two lookups of one program give the same pointer.
const ProgramInfo *FindProgram(const std::string &name) {
    for (const ProgramInfo &p : kPrograms) {
        if (name == p.shortName || name == p.name) return &p;
    }
    return nullptr;
}

// Comparing pointers is enough because both sides come from the one program table. The label also
// serves as a grouping key for the plots, so different pairings must not share one.
std::string Pairing::Label() const {
    return sender == receiver ? sender->shortName : std::string(sender->shortName) + ":" + receiver->shortName;
}

// These words match the ones ReadTransactions accepts; NONE is served by the default branch.
const char *TransactionName(Transaction t) {
    switch (t) {
        case Transaction::INTERNAL: return "internal";
        case Transaction::COORDINATED: return "coordinated";
        case Transaction::SINGLE: return "single";
        default: return "none";
    }
}

// The same words as on the command line, with SEND_THEN_RECEIVE under default.
const char *SyncName(Sync s) {
    switch (s) {
        case Sync::RECEIVE_WHILE_SENDING: return "zr";
        case Sync::NONE: return "none";
        default: return "zs";
    }
}

// Replaces *args with the message count and transaction switches for one program; false when the
// program has no such type. *args is filled even then, so the result has to be checked before the
// switches are used. unit must not be 0.
bool TransactionSwitches(const ProgramInfo &program, Transaction t, uint32_t unit, uint32_t perThread,
                         std::vector<std::string> *args) {
    const bool mqi = std::strcmp(program.shortName, "mqi") == 0;
    const bool native = std::strcmp(program.shortName, "native") == 0;
    // The number of whole transactions per thread: 10000 messages in units of 10 give 1000, so
    // INTERNAL yields "10 -xi 1000". The division rounds down, so 25 messages in units of 10 give
    // 2 transactions, 20 messages.
    const std::string units = std::to_string(perThread / unit);
    args->clear();
    switch (t) {
        case Transaction::NONE:
            args->push_back(std::to_string(perThread));
            return true;
        case Transaction::INTERNAL:  // the MQI's syncpoint is its unit of work
            *args = {std::to_string(unit), mqi ? "-x" : "-xi", units};
            return true;
        case Transaction::COORDINATED:
            *args = {std::to_string(unit), "-xc", units};
            return native;
        // The first argument is the whole per-thread count here, not the unit, as one transaction
        // spans all of a thread's messages.
        case Transaction::SINGLE:
            *args = {std::to_string(perThread), "-xs"};
            return !mqi;
    }
    return false;
}

// The size varies fastest, and WriteSeries depends on it: it takes neighbouring results that
// differ only in size as one line of a plot. Two pairings, one type, two thread counts and three
// sizes make 12 points, in four runs of three.
std::vector<Point> PointsOf(const SweepOptions &o) {
    std::vector<Point> points;
    for (const Pairing &p : o.pairings)
        for (Transaction t : o.transactions)
            for (uint32_t threads : o.threads)
                for (uint32_t size : o.sizes) points.push_back({p, t, threads, size});
    return points;
}

bool ParseSweepOptions(int argc, char **argv, SweepOptions *o, std::string *error, bool *help, bool *version) {
    *help = *version = false;
    // Only the pairings get their default here, since the program table is private to this source;
    // the other options keep what the caller's *o holds unless the command line sets them.
    o->pairings = {{&kPrograms[0], &kPrograms[0]}};
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help") {
            *help = true;
            // Help and version end the parsing at once, so later arguments and the transaction
            // check are not looked at. A wrong option standing before them still fails first.
            return true;
        }
        if (option == "--version") {
            *version = true;
            return true;
        }
        if (option == "--latency") {
            o->latency = true;
            continue;
        }
        if (option == "--no-plots") {
            o->plots = false;
            continue;
        }
        static const char *const kValued[] = {"--pairs", "--sizes",  "--threads", "--transactions", "--unit",
                                              "--sync",  "--type",   "--count",   "--duration",     "--repeat",
                                              "--rate",  "--out",    "--bin"};
        // Tested before the value is fetched, so an unknown option at the very end is reported as
        // unknown and not as lacking a value.
        if (std::find(std::begin(kValued), std::end(kValued), option) == std::end(kValued)) {
            *error = "unknown option " + option;
            return false;
        }
        if (i + 1 >= argc) {
            *error = option + " needs a value";
            return false;
        }
        // The next argument is taken whatever it looks like: "--unit --sync" hands "--sync" to
        // ReadCount, which refuses it.
        const std::string value = argv[++i];
        bool ok = true;
        if (option == "--pairs") {
            // ReadPairings words its own message, so this returns directly; going through ok would
            // replace it with the general one below.
            if (!ReadPairings(value, &o->pairings, error)) return false;
        } else if (option == "--sizes") {
            ok = ReadCounts(value, &o->sizes);
        } else if (option == "--threads") {
            ok = ReadCounts(value, &o->threads);
        } else if (option == "--transactions") {
            ok = ReadTransactions(value, &o->transactions);
        } else if (option == "--unit") {
            ok = ReadCount(value, &o->unit);
        } else if (option == "--sync") {
            ok = ReadSync(value, &o->sync);
        } else if (option == "--type") {
            ok = value == "express" || value == "recoverable";
            o->recoverable = value == "recoverable";
        } else if (option == "--count") {
            ok = ReadCount(value, &o->count);
        } else if (option == "--duration") {
            ok = ReadPositive(value, &o->duration);
        } else if (option == "--repeat") {
            ok = ReadCount(value, &o->repeat);
        } else if (option == "--rate") {
            ok = ReadPositive(value, &o->rate);
        } else if (option == "--out") {
            o->outDir = value;
        } else {
            // Only --bin is left at this point. An option added to kValued without a branch of its
            // own would end up here and overwrite the directory.
            o->binDir = value;
        }
        if (!ok) {
            *error = option + ": cannot use '" + value + "'";
            return false;
        }
    }
    // Has to wait until the loop is over, because --pairs and --transactions may come in either
    // order and either may keep its default.
    return CheckTransactions(*o, error);
}

// The text is written by hand, apart from the parser: an option or default changed elsewhere needs
// its line changed here as well.
std::string SweepUsage() {
    return "Usage: wendmark-sweep [OPTION]...\n"
           "Runs sender and receiver pairs of WendmarkNative, WendmarkMqi and WendmarkRemote over lists of\n"
           "message sizes, thread counts and transaction types, on a temporary store (and a gateway on a\n"
           "free loopback port when WendmarkRemote takes part), and writes CSV, JSON and PNG plots.\n"
           "Each point runs once as a warm-up that is not counted, then --repeat times: median and spread.\n"
           "\n"
           "  --pairs LIST         pairings: PROGRAM for both sides or SENDER:RECEIVER, programs native,\n"
           "                       mqi, remote (default native)\n"
           "  --sizes LIST         message sizes in bytes (default 100,1000,10000)\n"
           "  --threads LIST       threads of the sender and of the receiver (default 1,2)\n"
           "  --transactions LIST  none, internal (the MQI's syncpoint), coordinated (native only),\n"
           "                       single (not the MQI) (default none)\n"
           "  --unit N             messages per transaction (default 10)\n"
           "  --sync MODE          zs: the receiver takes what was sent (default); zr: the receiver takes\n"
           "                       while the sender sends (receiver -w); none: both start at once (-w)\n"
           "  --type TYPE          express (default) or recoverable\n"
           "  --count N            messages per thread and run (default 10000)\n"
           "  --duration SECONDS   instead of --count: a short calibration picks the count so that each\n"
           "                       run of a point takes about this long\n"
           "  --repeat N           counted runs per point (default 3)\n"
           "  --latency            time every call (WENDMARK_LATENCY=1) and plot the percentiles\n"
           "  --rate N             pace every run at N messages per second (WENDMARK_RATE)\n"
           "  --out DIR            where sweep.csv, sweep.json and the PNGs go (default sweep-results)\n"
           "  --bin DIR            where the programs are (default: beside wendmark-sweep)\n"
           "  --no-plots           write no PNGs (they need gnuplot)\n"
           "  --help               show this text and exit\n"
           "  --version            show the version and exit\n"
           "\n"
           "Progress goes to standard error, the table of medians to standard output. Exit status: 0 when\n"
           "every run succeeded, 1 when a run failed (its output is kept in DIR/failed), 2 for a wrong\n"
           "command line.\n";
}

}  // namespace sweep
