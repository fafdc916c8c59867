// Test support: three rabbitmq-server nodes in network namespaces of their own, joined into a
// cluster; stopping, starting and cutting off a node; cleaning up after runs that died.
#include "tests/support/rabbit_cluster.h"

#include "tests/support/rabbit_node.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// Builds a three-node broker cluster for tests and takes it down again. The constructor sweeps up
// what dead runs left, tries to give each node a network namespace on a common bridge, and falls
// back to loopback ports if that fails. It then writes the configuration, starts epmd, boots the
// nodes and joins them; a step that reports failure leaves its reason in the error text.
// Afterwards tests stop, start, cut off and heal nodes by index. Namespace names, the run's
// directory and the subnet lock carry the process id, by which a later run recognises leftovers.
const char kIp[] = "/usr/sbin/ip";
const char kNft[] = "/usr/sbin/nft";
const char kEpmd[] = "/usr/bin/epmd";
// The scripts themselves, not the /usr/sbin wrappers, which switch to the rabbitmq user and
// its home (and so its cookie) when run as root.
const char kServer[] = "/usr/lib/rabbitmq/bin/rabbitmq-server";
const char kCtl[] = "/usr/lib/rabbitmq/bin/rabbitmqctl";
// Inside a namespace of its own every node can use the standard ports.
const int kAmqpPort = 5672, kDistPort = 25672, kEpmdPort = 4369;
// Partition creates the table under this name and Heal deletes it by the same name.
const char kCutTable[] = "wendmark_cut";
// A node that loses its peers notices after about this long (Erlang's net_ticktime); the
// default of 60 s would make every partition test wait a minute.
const int kTickSeconds = 6;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Signal 0 sends nothing and only checks that the process exists; EPERM means that it does, under
// another user. Zero and negative numbers are kept from kill, where they stand for groups of
// processes.
bool Alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// Alive and not a child that has ended and waits to be reaped.
bool Running(pid_t pid) {
    if (!Alive(pid)) return false;
    // Signal 0 also succeeds for a zombie, so the state, the third field of stat, decides. If the
    // file cannot be read, the state stays empty and the process counts as running.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string id, command, state;
    stat >> id >> command >> state;
    return state != "Z";
}

// Keeps the end of the text. A shortened result is three characters longer than `most`, for the
// dots.
std::string Tail(const std::string &text, size_t most = 3000) {
    return text.size() <= most ? text : "..." + text.substr(text.size() - most);
}

std::string Describe(const std::vector<std::string> &argv, const ProcessResult &r) {
    std::string line;
    for (const std::string &word : argv) line += word + " ";
    return line + "-> status " + std::to_string(r.exitCode) + (r.timedOut ? " (timed out)" : "") + "\n" +
           Tail(r.out + r.err);
}

// Runs a command to its end; on failure appends what it said to *why (when given).
bool Succeeds(const std::vector<std::string> &argv, std::string *why = nullptr, double seconds = 30) {
    ProcessResult r;
    // Run throws when the program cannot be started. That counts as an ordinary failure here,
    // which lets the constructor probe for nft without knowing whether it is installed.
    try {
        r = Run(argv, {}, seconds);
    } catch (const std::exception &e) {
        if (why != nullptr) *why += std::string(e.what()) + "\n";
        return false;
    }
    if (r.exitCode == 0) return true;
    if (why != nullptr) *why += Describe(argv, r);
    return false;
}

// Gives standard output whatever the exit status. A command that could not be started looks the
// same as one that printed nothing.
std::string Output(const std::vector<std::string> &argv) {
    try {
        return Run(argv, {}, 30).out;
    } catch (const std::exception &) {
        return "";
    }
}

// Capital letters only, so the word needs no quoting in the cookie file or on a command line.
std::string RandomWord(size_t length) {
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<int> letter(0, 25);
    std::string word;
    for (size_t i = 0; i < length; ++i) word += static_cast<char>('A' + letter(pick));
    return word;
}

void WriteFile(const std::string &path, const std::string &text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    // The temporary stream has been closed by now, so the text is on file before the mode changes.
    // Setting the mode afterwards lets even a 0400 file be written, and chmod ignores the umask.
    chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string &path) {
    // A file that cannot be opened gives an empty string, which the callers that expect a pid turn
    // into 0, and Alive rejects 0.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

fs::path Root() {
    // The place is shared by the runs that have the same TMPDIR, so that one can find the
    // leftovers and subnet locks of another. An empty TMPDIR counts as unset.
    const char *tmp = std::getenv("TMPDIR");
    return fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / "wendmark-rabbit-cluster";
}

// Kills the process named in the pid file when it is still an Erlang VM or an epmd (a pid
// that has since gone to another program is left alone).
void KillFromPidFile(const fs::path &file) {
    const pid_t pid = static_cast<pid_t>(std::atol(ReadFile(file).c_str()));
    if (!Alive(pid)) return;
    // The arguments in cmdline are separated by zero bytes, which std::string::find passes over,
    // so the whole command line is searched.
    const std::string command = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (command.find("beam") != std::string::npos || command.find("epmd") != std::string::npos) kill(pid, SIGKILL);
}

void KillPidFilesUnder(const fs::path &dir) {
    std::error_code ignored;
    // With the error code, a missing or unreadable directory ends the walk instead of throwing.
    for (fs::recursive_directory_iterator it(dir, ignored), end; it != end; it.increment(ignored))
        if (it->path().filename() == "pid" || it->path().filename() == "epmd.pid") KillFromPidFile(it->path());
}

// Everything still running in the namespace is ours: it was made for one cluster.
void RemoveNamespace(const std::string &nameSpace) {
    std::istringstream pids(Output({kIp, "netns", "pids", nameSpace}));
    for (pid_t pid; pids >> pid;) kill(pid, SIGKILL);
    // Waits for the killed processes to go, with up to 50 pauses of 100 ms. Deleting the name
    // while one still ran would leave the network alive without a name to reach it by.
    for (int i = 0; i < 50 && !Output({kIp, "netns", "pids", nameSpace}).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Succeeds({kIp, "netns", "del", nameSpace});
}

// The pid in a name this harness gives ("wmc<pid>h<k>", "wmc<pid>b"), or 0 for other names.
pid_t PidInOurName(const std::string &name) {
    if (name.rfind("wmc", 0) != 0) return 0;
    // For "wmc1234h0" the digits end at index 7, where 'h' stands, and atol reads 1234. A name
    // without digits, or with nothing after them, gives 0.
    const size_t end = name.find_first_not_of("0123456789", 3);
    if (end == 3 || end == std::string::npos || (name[end] != 'h' && name[end] != 'b')) return 0;
    return static_cast<pid_t>(std::atol(name.c_str() + 3));
}

bool LeftBehind(const std::string &name) {
    const pid_t pid = PidInOurName(name);
    return pid > 0 && !Alive(pid);
}

}  // namespace

std::string RabbitCluster::StateRoot() { return Root().string(); }

void RabbitCluster::RemoveLeftovers() {
    // Namespaces go first: deleting one destroys its eth0, and with it the peer on the bridge, so
    // only the bridges are left to remove.
    std::istringstream spaces(Output({kIp, "netns", "list"}));
    for (std::string line; std::getline(spaces, line);) {
        // The listing may add an id in brackets after the name. Without a space find gives npos,
        // and substr then takes the whole line.
        const std::string name = line.substr(0, line.find(' '));
        if (LeftBehind(name)) RemoveNamespace(name);
    }
    std::istringstream links(Output({kIp, "-o", "link", "show", "type", "bridge"}));
    for (std::string line; std::getline(links, line);) {
        std::istringstream words(line);
        std::string index, name;
        words >> index >> name;
        // A line starts like "5: wmc1234b: <...", so the second word still carries a colon.
        if (!name.empty() && name.back() == ':') name.pop_back();
        if (LeftBehind(name)) Succeeds({kIp, "link", "del", name});
    }
    std::error_code ignored;
    for (const fs::directory_entry &entry : fs::directory_iterator(Root(), ignored)) {
        const std::string name = entry.path().filename();
        if (name.rfind("subnet-", 0) == 0) {
            // The lock file holds the pid of the run that claimed the subnet; the claim stands as
            // long as that process lives.
            if (!Alive(std::atoi(ReadFile(entry.path()).c_str()))) fs::remove(entry.path(), ignored);
        } else if (name.find_first_not_of("0123456789") == std::string::npos && !Alive(std::stoi(name))) {
            // An all-digit name is the directory of the run with that pid. Nodes on loopback have
            // no namespace by which to find them, so their pid files must be used before the
            // directory goes.
            KillPidFilesUnder(entry.path());
            fs::remove_all(entry.path(), ignored);
        }
    }
}

namespace {

// Claims a /24 of 10.77.0.0/16 that no other run holds and that no interface of this host
// uses; returns "10.77.N." and the lock file, or empty when none is free.
std::string ClaimSubnet(pid_t pid, std::string *lock) {
    // Read once before the search, so that every candidate is held against the same list.
    const std::string hostAddresses = Output({kIp, "-o", "-4", "addr", "show"});
    for (int k = 0; k < 240; ++k) {
        // N stays within 10 to 249, and the 240 steps try each value once. Pid 1234 starts at 10 +
        // 1234 % 240 = 44, so runs with different pids tend to start at different subnets.
        const int n = 10 + (static_cast<int>(pid) + k) % 240;
        const std::string subnet = "10.77." + std::to_string(n) + ".";
        // The closing dot in subnet matters: "10.77.24." does not match an address in 10.77.240.
        if (hostAddresses.find("inet " + subnet) != std::string::npos) continue;
        const std::string path = (Root() / ("subnet-" + std::to_string(n))).string();
        // O_EXCL makes creating the file the claim itself. Of two runs that try the same number,
        // one gets the file and the other moves on.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) continue;
        const std::string text = std::to_string(pid);
        // Without the pid no later run could tell whether the holder lives, so a claim that cannot
        // be written in full is withdrawn.
        if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            close(fd);
            unlink(path.c_str());
            continue;
        }
        close(fd);
        *lock = path;
        return subnet;
    }
    return "";
}

}  // namespace

// An empty nameSpace means loopback, and a null server means the node is stopped. The environment
// is kept so that a restarted node gets the same name, ports and data directory.
struct RabbitCluster::Node {
    std::string nameSpace, address, name, dir;
    int amqpPort = 0, distPort = 0;
    std::unique_ptr<Process> server;
    std::map<std::string, std::string> env;
};

std::vector<std::string> InNamespace(const std::string &nameSpace, std::vector<std::string> argv) {
    // With no namespace the command passes through unchanged, so callers need not ask whether the
    // cluster is isolated.
    if (nameSpace.empty()) return argv;
    argv.insert(argv.begin(), {kIp, "netns", "exec", nameSpace});
    return argv;
}

// An early return still completes the construction, so the destructor runs and clears away
// whatever had been made by then.
RabbitCluster::RabbitCluster() : pid_(getpid()), prefix_("wmc" + std::to_string(getpid())) {
    std::error_code ignored;
    fs::create_directories(Root(), ignored);
    RemoveLeftovers();
    dir_ = (Root() / std::to_string(pid_)).string();
    // The sweep spares this directory because its pid, our own, is alive. It may still be there
    // from a dead run that had the same pid.
    fs::remove_all(dir_, ignored);
    fs::create_directories(dir_ + "/home", ignored);
    cookie_ = RandomWord(20);
    vhost_ = "wendmark";
    user_ = "wendmark-test";
    password_ = RandomWord(16);
    haveNft_ = Succeeds({kNft, "--version"});

    std::string why;
    isolated_ = MakeNetwork(&why);
    if (!isolated_) {
        // The attempt may have stopped halfway, so its namespaces, bridge and subnet lock go
        // before the loopback nodes are placed.
        RemoveNetwork();
        std::fprintf(stderr,
                     "RabbitCluster: cannot make network namespaces, so the three nodes run on loopback ports "
                     "and a node cannot be cut off:\n%s\n",
                     Tail(why, 600).c_str());
        epmdPort_ = FreeRabbitPort();
    } else {
        epmdPort_ = kEpmdPort;
    }
    PlaceNodes();
    WriteFiles();

    if (isolated_) {
        // Each namespace has its own loopback and so needs its own epmd; without namespaces one
        // serves all the nodes.
        for (int i = 0; i < kNodes; ++i)
            if (!StartEpmd(nodes_[static_cast<size_t>(i)]->nameSpace)) return;
    } else if (!StartEpmd("")) {
        return;
    }
    // Each node takes many seconds to boot on a small machine: all three at once.
    for (int i = 0; i < kNodes; ++i) LaunchNode(i);
    for (int i = 0; i < kNodes; ++i)
        if (!AwaitNode(i, 180)) return;
    ready_ = JoinAndMakeUser();
}

RabbitCluster::~RabbitCluster() { TearDown(); }

// Names, addresses, ports and directories of the nodes: rabbit@ADDRESS on the standard ports
// of a host of its own, or NAME@127.0.0.1 on free ports of loopback.
void RabbitCluster::PlaceNodes() {
    std::error_code ignored;
    for (int i = 0; i < kNodes; ++i) {
        auto node = std::make_unique<Node>();
        node->dir = dir_ + "/node" + std::to_string(i);
        if (isolated_) {
            node->nameSpace = nameSpaces_[static_cast<size_t>(i)];
            // Node 0 gets .1, node 1 gets .2 and so on; the bridge holds .254.
            node->address = subnet_ + std::to_string(i + 1);
            node->name = "rabbit@" + node->address;
            node->amqpPort = kAmqpPort, node->distPort = kDistPort;
        } else {
            node->address = "127.0.0.1";
            // These nodes share one epmd and one address, so the part before the @ must differ. It
            // also contains the pid, which keeps other runs apart.
            node->name = prefix_ + "n" + std::to_string(i) + "@127.0.0.1";
            node->amqpPort = FreeRabbitPort(), node->distPort = FreeRabbitPort();
        }
        fs::create_directories(node->dir, ignored);
        nodes_.push_back(std::move(node));
    }
}

// Adds to the reasons already noted and returns false, so that a caller can record a failure and
// return it in one statement.
bool RabbitCluster::Fail(const std::string &why) {
    error_ += why + "\n";
    return false;
}

bool RabbitCluster::MakeNetwork(std::string *why) {
    subnet_ = ClaimSubnet(pid_, &subnetLock_);
    if (subnet_.empty()) {
        *why = "no free /24 in 10.77.0.0/16";
        return false;
    }
    // The first namespace shows whether this process may make them at all.
    const std::string first = prefix_ + "h0", bridge = prefix_ + "b";
    if (!Succeeds({kIp, "netns", "add", first}, why)) return false;
    // Noted as soon as it exists, so that RemoveNetwork also finds it when a later step fails. The
    // same holds for bridgeMade_.
    nameSpaces_.push_back(first);
    if (!Succeeds({kIp, "link", "add", bridge, "type", "bridge"}, why)) return false;
    bridgeMade_ = true;
    // The address on the bridge puts this host itself into the subnet, so it can reach the nodes
    // directly.
    if (!Succeeds({kIp, "addr", "add", subnet_ + "254/24", "dev", bridge}, why) ||
        !Succeeds({kIp, "link", "set", bridge, "up"}, why))
        return false;
    Host host;
    for (int k = 0; k < kNodes; ++k)
        if (!MakeHostNamespace(k, &host, why)) return false;
    return true;
}

void RabbitCluster::RemoveNetwork() {
    // The subnet lock is given up last, so that no other run claims the range while the bridge
    // still uses it. Clearing the fields makes a second call harmless, as when the constructor has
    // fallen back and the destructor comes later.
    for (const std::string &nameSpace : nameSpaces_) RemoveNamespace(nameSpace);
    nameSpaces_.clear();
    if (bridgeMade_) Succeeds({kIp, "link", "del", prefix_ + "b"});
    bridgeMade_ = false;
    std::error_code ignored;
    if (!subnetLock_.empty()) fs::remove(subnetLock_, ignored);
    subnetLock_.clear();
}

// Host k: a namespace (made unless it is there already) with a veth onto the bridge, the
// address SUBNET.(k+1), and loopback up.
bool RabbitCluster::MakeHostNamespace(int k, Host *host, std::string *why) {
    const std::string nameSpace = prefix_ + "h" + std::to_string(k);
    const std::string veth = prefix_ + "v" + std::to_string(k), address = subnet_ + std::to_string(k + 1);
    // MakeNetwork has already made the namespace of host 0: with k = 0 and one name listed the
    // step is skipped, while k = 1 adds the next.
    if (static_cast<size_t>(k) >= nameSpaces_.size()) {
        if (!Succeeds({kIp, "netns", "add", nameSpace}, why)) return false;
        nameSpaces_.push_back(nameSpace);
    }
    // The peer is created inside the namespace, so each host can call its interface eth0 without a
    // clash. Loopback starts out down in a new namespace, and StartEpmd needs it for its probe of
    // 127.0.0.1.
    if (!Succeeds({kIp, "link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", nameSpace}, why) ||
        !Succeeds({kIp, "link", "set", veth, "master", prefix_ + "b", "up"}, why) ||
        !Succeeds({kIp, "-n", nameSpace, "addr", "add", address + "/24", "dev", "eth0"}, why) ||
        !Succeeds({kIp, "-n", nameSpace, "link", "set", "eth0", "up"}, why) ||
        !Succeeds({kIp, "-n", nameSpace, "link", "set", "lo", "up"}, why))
        return false;
    ++hostCount_;
    host->nameSpace = nameSpace;
    host->address = address;
    return true;
}

RabbitCluster::Host RabbitCluster::AddHost() {
    // On loopback there is nothing to build: a further host is simply this one, with no namespace
    // to enter.
    if (!isolated_) return {"", "127.0.0.1"};
    Host host;
    std::string why;
    // The highest k let through is 249, which gives address .250 and stays clear of the bridge's
    // .254.
    if (hostCount_ >= 250 || !MakeHostNamespace(hostCount_, &host, &why)) {
        Fail("a further host: " + why);
        return {};
    }
    return host;
}

void RabbitCluster::WriteFiles() {
    // Erlang refuses a cookie file that others can read. The nodes and rabbitmqctl get this
    // directory as HOME and so share one cookie, without which they would reject each other.
    WriteFile(dir_ + "/home/.erlang.cookie", cookie_, 0400);
    WriteFile(dir_ + "/rabbitmq-env.conf", "");  // instead of the system's
    WriteFile(dir_ + "/enabled_plugins", "[].\n");
    // pause_minority: a node cut off from the other two stops serving until it sees them
    // again, which is what keeps quorum queues consistent across a partition.
    WriteFile(dir_ + "/rabbitmq.conf",
              "loopback_users = none\n"
              "cluster_partition_handling = pause_minority\n"
              "disk_free_limit.absolute = 50MB\n"
              "log.file = false\n"
              "log.console = true\n"
              "log.console.level = warning\n");
    // Written as an Erlang term, since net_ticktime belongs to the kernel application and not to
    // the broker's own settings.
    std::string kernel = "{net_ticktime, " + std::to_string(kTickSeconds) + "}";
    // On loopback the nodes' distribution listens there and nowhere else.
    if (!isolated_) kernel += ", {inet_dist_use_interface, {127,0,0,1}}";
    WriteFile(dir_ + "/advanced.config", "[{kernel, [" + kernel + "]}].\n");
    for (const auto &node : nodes_) {
        // The files in dir_ are common to the nodes, while database, log and pid file lie in each
        // node's own directory. StopNode leaves that directory alone, so a restarted node finds
        // its data and its membership again.
        node->env = {
            {"HOME", dir_ + "/home"},
            {"RABBITMQ_CONF_ENV_FILE", dir_ + "/rabbitmq-env.conf"},
            {"RABBITMQ_NODENAME", node->name},
            {"RABBITMQ_USE_LONGNAME", "true"},
            {"RABBITMQ_NODE_IP_ADDRESS", node->address},
            {"RABBITMQ_NODE_PORT", std::to_string(node->amqpPort)},
            {"RABBITMQ_DIST_PORT", std::to_string(node->distPort)},
            {"ERL_EPMD_PORT", std::to_string(epmdPort_)},
            {"RABBITMQ_MNESIA_BASE", node->dir + "/mnesia"},
            {"RABBITMQ_LOG_BASE", node->dir + "/log"},
            {"RABBITMQ_CONFIG_FILE", dir_ + "/rabbitmq.conf"},
            {"RABBITMQ_ADVANCED_CONFIG_FILE", dir_ + "/advanced.config"},
            {"RABBITMQ_ENABLED_PLUGINS_FILE", dir_ + "/enabled_plugins"},
            {"RABBITMQ_PID_FILE", node->dir + "/pid"},
        };
    }
}

// An epmd of the cluster's own, started before the nodes so that none of them starts one as
// a daemon that would outlive it.
bool RabbitCluster::StartEpmd(const std::string &nameSpace) {
    auto epmd = std::make_unique<Process>(InNamespace(nameSpace, {kEpmd, "-port", std::to_string(epmdPort_)}));
    const double deadline = Now() + 10;
    // A successful connection is the sign that epmd is ready. The probe runs in the same
    // namespace, as its loopback cannot be reached from outside.
    while (!CanConnect(nameSpace, "127.0.0.1", epmdPort_, 1)) {
        if (Now() > deadline) return Fail("epmd did not listen on port " + std::to_string(epmdPort_) + ": " +
                                          epmd->ErrorSoFar());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    WriteFile(dir_ + "/epmd" + std::to_string(epmds_.size()) + ".pid", std::to_string(epmd->pid()));
    epmds_.push_back(std::move(epmd));
    return true;
}

// Returns as soon as the script is started; AwaitNode finds out whether the node comes up.
void RabbitCluster::LaunchNode(int i) {
    Node &node = *nodes_.at(static_cast<size_t>(i));
    node.server = std::make_unique<Process>(InNamespace(node.nameSpace, {kServer}), node.env);
}

bool RabbitCluster::AwaitNode(int i, double seconds) {
    Node &node = *nodes_.at(static_cast<size_t>(i));
    const double deadline = Now() + seconds;
    ProcessResult last;
    // await_startup fails at once while the node has not yet registered with epmd.
    while (Now() < deadline) {
        // The remaining time is cut to whole seconds, and the 1 added keeps it from becoming 0.
        // Just under 180 s left gives --timeout 180, while the command is killed only after about
        // 185 s, so it can report its own timeout first.
        last = Ctl(i, {"await_startup", "--timeout", std::to_string(static_cast<int>(deadline - Now()) + 1)},
                   deadline - Now() + 5);
        if (last.exitCode == 0) return true;
        // A server that has ended will not come up, so the rest of the time is not waited out.
        // Running is needed here because an ended child still exists until it is reaped.
        if (node.server == nullptr || !Running(node.server->pid())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return Fail("node " + node.name + " did not start: " + Tail(last.out + last.err, 800) + "\nits output:\n" +
                Tail(node.server != nullptr ? node.server->OutputSoFar() + node.server->ErrorSoFar() : ""));
}

// rabbitmqctl needs the same cookie, long names and epmd port as the nodes, or it could not find
// them or would be turned away.
std::map<std::string, std::string> RabbitCluster::CliEnv() const {
    return {{"HOME", dir_ + "/home"},
            {"RABBITMQ_CONF_ENV_FILE", dir_ + "/rabbitmq-env.conf"},
            {"RABBITMQ_USE_LONGNAME", "true"},
            {"ERL_EPMD_PORT", std::to_string(epmdPort_)}};
}

ProcessResult RabbitCluster::Ctl(int i, const std::vector<std::string> &args, double timeoutSeconds) {
    const Node &node = *nodes_.at(static_cast<size_t>(i));
    std::vector<std::string> argv = {kCtl, "-n", node.name};
    argv.insert(argv.end(), args.begin(), args.end());
    // Run inside the node's namespace, where the node's address and its epmd are local.
    return Run(InNamespace(node.nameSpace, argv), CliEnv(), timeoutSeconds);
}

bool RabbitCluster::JoinAndMakeUser() {
    const std::string first = nodes_[0]->name;
    for (int i = 1; i < kNodes; ++i) {
        // join_cluster needs the broker stopped but the Erlang VM running, which is what stop_app
        // leaves. The nodes join node 0 one after another, each complete before the next begins.
        const std::vector<std::vector<std::string>> steps = {{"stop_app"}, {"join_cluster", first}, {"start_app"}};
        for (const std::vector<std::string> &step : steps) {
            ProcessResult r = Ctl(i, step, 120);
            if (r.exitCode != 0) return Fail("node " + nodes_[static_cast<size_t>(i)]->name + " " + step[0] + ": " +
                                             Tail(r.out + r.err, 800));
        }
    }
    // Done after the joins and on node 0 alone: a joining node loses its own data, and the cluster
    // shares virtual hosts, users and permissions.
    const std::vector<std::vector<std::string>> steps = {
        {"add_vhost", vhost_}, {"add_user", user_, password_}, {"set_permissions", "-p", vhost_, user_, ".*", ".*", ".*"}};
    for (const std::vector<std::string> &step : steps) {
        ProcessResult r = Ctl(0, step);
        if (r.exitCode != 0) return Fail(step[0] + ": " + Tail(r.out + r.err, 800));
    }
    if (!WaitForRunningNodes(0, kNodes, 60)) return Fail("the cluster did not show three running nodes");
    return true;
}

// The nodes that node i believes to be running, which during a partition can differ from what
// another node says. The list is empty when the command fails or its answer cannot be read.
std::vector<std::string> RabbitCluster::RunningNodes(int i) {
    ProcessResult r = Ctl(i, {"cluster_status", "--formatter", "json"}, 30);
    if (r.exitCode != 0) return {};
    // The false turns exceptions off, so that bad JSON comes back as a discarded value.
    nlohmann::json status = nlohmann::json::parse(r.out, nullptr, false);
    if (status.is_discarded() || !status.contains("running_nodes") || !status["running_nodes"].is_array()) return {};
    std::vector<std::string> names;
    for (const auto &name : status["running_nodes"])
        if (name.is_string()) names.push_back(name.get<std::string>());
    return names;
}

bool RabbitCluster::WaitForRunningNodes(int i, size_t count, double seconds, double steadySeconds) {
    const double deadline = Now() + seconds;
    double since = -1;  // when the count was last seen to become right
    do {
        const double now = Now();
        if (RunningNodes(i).size() != count) {
            since = -1;
        } else if (since < 0) {
            since = now;
        }
        if (since >= 0 && now - since >= steadySeconds) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    } while (Now() < deadline);
    return false;
}

bool RabbitCluster::WaitForAmqp(int i, double seconds) {
    const double deadline = Now() + seconds;
    do {
        // Shows that the port accepts TCP connections; no login or AMQP exchange is tried.
        if (CanConnect(nameSpace(i), address(i), amqpPort(i), 2)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    } while (Now() < deadline);
    return false;
}

bool RabbitCluster::StopNode(int i) {
    Node &node = *nodes_.at(static_cast<size_t>(i));
    if (node.server == nullptr) return Fail("node " + node.name + " is not running");
    node.server->Signal(SIGTERM);  // the script stops the VM the way rabbitmqctl stop does
    ProcessResult r = node.server->Wait(60);
    // If the script ended or was killed without its VM, the VM would go on holding the node's
    // ports and data.
    KillFromPidFile(node.dir + "/pid");
    // An empty server marks the node as stopped, even when the stop is then reported as failed, so
    // StartNode can be called next.
    node.server.reset();
    return r.exitCode == 0 && !r.timedOut ? true : Fail("node " + node.name + " stop: " + Tail(r.out + r.err, 800));
}

bool RabbitCluster::StartNode(int i) {
    Node &node = *nodes_.at(static_cast<size_t>(i));
    if (node.server != nullptr) return Fail("node " + node.name + " is running already");
    LaunchNode(i);
    return AwaitNode(i, 120);
}

// An empty answer means that nodes can be cut off. Partition and Heal ask this first, and tests
// can use the text as the reason for skipping.
std::string RabbitCluster::partitionUnavailable() const {
    if (!isolated_) return "the nodes run on loopback (no network namespaces here), so none can be cut off";
    if (!haveNft_) return "nft is not installed (Debian's nftables)";
    return "";
}

bool RabbitCluster::Partition(int i) {
    const std::string why = partitionUnavailable();
    if (!why.empty()) return Fail(why);
    std::string others;
    for (int j = 0; j < kNodes; ++j)
        if (j != i) others += (others.empty() ? "" : ", ") + nodes_[static_cast<size_t>(j)]->address;
    const std::string rules = dir_ + "/cut" + std::to_string(i) + ".nft";
    // The rules hold only in this node's namespace and name only its peers, so other hosts still
    // reach it. Packets are dropped in both directions without a reply, so the peers notice by
    // silence, as with a pulled cable, and not by a refused connection.
    WriteFile(rules, std::string("table inet ") + kCutTable + " {\n" +
                         "  chain input { type filter hook input priority 0; policy accept; ip saddr { " + others +
                         " } drop; }\n" +
                         "  chain output { type filter hook output priority 0; policy accept; ip daddr { " + others +
                         " } drop; }\n}\n");
    std::string failure;
    return Succeeds(InNamespace(nodes_[static_cast<size_t>(i)]->nameSpace, {kNft, "-f", rules}), &failure)
               ? true
               : Fail("partition: " + failure);
}

bool RabbitCluster::Heal(int i) {
    const std::string why = partitionUnavailable();
    if (!why.empty()) return Fail(why);
    std::string failure;
    if (!Succeeds(InNamespace(nodes_[static_cast<size_t>(i)]->nameSpace, {kNft, "delete", "table", "inet", kCutTable}),
                  &failure))
        return Fail("heal: " + failure);
    // RabbitMQ's pause_minority resumes a paused node once it sees the majority again, but now
    // and then the node stays out of the cluster after a short partition (seen in about one run
    // of these tests in two); the broker's own remedy is a restart of the node, on its data.
    // A cut shorter than a tick may be noticed only after the rules are gone, and the node
    // then leaves: so the others must count it as running for two ticks without a break. It
    // must also serve again, or a gateway that lists it first connects to another node.
    const int observer = i == 0 ? 1 : 0;
    if (WaitForRunningNodes(observer, kNodes, 60, 2 * kTickSeconds) && WaitForAmqp(i, 60)) return true;
    return StopNode(i) && StartNode(i);
}

bool RabbitCluster::CanConnect(const std::string &nameSpace, const std::string &address, int port, double seconds) {
    bool connected = false;
    // setns moves only the calling thread: a thread of its own enters the namespace and ends.
    std::thread probe([&] {
        if (!nameSpace.empty()) {
            // ip keeps a file for each named namespace here; a descriptor on it is what setns
            // takes.
            const int ns = open(("/var/run/netns/" + nameSpace).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0) return;
            const int entered = setns(ns, CLONE_NEWNET);
            close(ns);
            if (entered != 0) return;
        }
        // Non-blocking, so that poll can limit the wait to `seconds`; a blocking connect to an
        // address that drops packets could hang far longer.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        if (fd < 0 || inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
            if (fd >= 0) close(fd);
            return;
        }
        if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
            connected = true;
        } else if (errno == EINPROGRESS) {
            pollfd wait{fd, POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof error;
            // A refused connection makes the socket writable too, so poll alone proves nothing and
            // SO_ERROR has the outcome. A poll that times out returns 0 and leaves the result
            // false.
            connected = poll(&wait, 1, static_cast<int>(seconds * 1000)) == 1 &&
                        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
        close(fd);
    });
    // The join also makes it right to read `connected` here without a lock.
    probe.join();
    return connected;
}

// In these accessors at() throws std::out_of_range for an index that is not a node.
const std::string &RabbitCluster::nodeName(int i) const { return nodes_.at(static_cast<size_t>(i))->name; }
const std::string &RabbitCluster::address(int i) const { return nodes_.at(static_cast<size_t>(i))->address; }
int RabbitCluster::amqpPort(int i) const { return nodes_.at(static_cast<size_t>(i))->amqpPort; }
const std::string &RabbitCluster::nameSpace(int i) const { return nodes_.at(static_cast<size_t>(i))->nameSpace; }

std::string RabbitCluster::StoreUrlFrom(int first) const {
    std::string hosts;
    for (int k = 0; k < kNodes; ++k) {
        // Wraps round the end: first = 1 lists nodes 1, 2 and 0, so a client that tries hosts in
        // order begins at the chosen one.
        const Node &node = *nodes_.at(static_cast<size_t>((first + k) % kNodes));
        hosts += (hosts.empty() ? "" : ",") + node.address + ":" + std::to_string(node.amqpPort);
    }
    return "amqp://" + hosts + "/" + vhost_;
}

std::string RabbitCluster::StoreUrl() const { return StoreUrlFrom(0); }

void RabbitCluster::TearDown() {
    // All nodes are told to stop before any is waited for, so their shutdowns overlap.
    for (auto &node : nodes_)
        if (node->server != nullptr) node->server->Signal(SIGTERM);
    for (auto &node : nodes_) {
        if (node->server != nullptr) node->server->Wait(30);
        node->server.reset();
    }
    // Catches a VM that outlived its script, and must come before the directory with the pid files
    // is removed.
    KillPidFilesUnder(dir_);
    // Destroying each Process kills its epmd, now that no node needs it any more.
    epmds_.clear();
    RemoveNetwork();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

namespace {
RabbitCluster *sharedCluster = nullptr;
}

void RabbitClusterEnvironment::SetUp() {
    sharedCluster = new RabbitCluster;
    // The cluster is kept even when it is not ready, so tests must ask ready() before they use it;
    // the reason is printed once here.
    if (!sharedCluster->ready()) std::fprintf(stderr, "RabbitCluster: %s\n", sharedCluster->error().c_str());
}

void RabbitClusterEnvironment::TearDown() {
    delete sharedCluster;
    sharedCluster = nullptr;
}

// Null before SetUp and after TearDown. The environment keeps ownership, so callers must not
// delete it.
RabbitCluster *RabbitClusterEnvironment::cluster() { return sharedCluster; }

}  // namespace testsupport
