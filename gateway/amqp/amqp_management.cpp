// The queues of a RabbitMQ vhost from the management plugin's HTTP API, through libcurl.
#include "gateway/amqp/amqp_management.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

namespace gateway {

namespace {

// Bounds the whole transfer, connecting included. curl_easy_setopt takes variable arguments and
// reads a long for this option, so the constant must keep that type.
constexpr long kTimeoutSeconds = 10;
// A listing larger than this is not the API's answer to a few benchmark queues.
constexpr size_t kMaxAnswer = 64u * 1024 * 1024;

// libcurl calls this for each piece that arrives, with no terminating zero. A return other than
// size * count makes curl_easy_perform fail, so an oversized answer is reported by
// ListManagedQueues like a failed transfer.
size_t Collect(char *data, size_t size, size_t count, void *context) {
    std::string &answer = *static_cast<std::string *>(context);
    if (answer.size() + size * count > kMaxAnswer) return 0;  // ends the transfer
    answer.append(data, size * count);
    return size * count;
}

}  // namespace

std::string ManagementUrl(const AmqpSettings &settings) {
    const char *set = std::getenv("WENDMARK_AMQP_MANAGEMENT");
    if (set != nullptr && *set != '\0') return set;
    std::string host = settings.endpoints.empty() ? "localhost" : settings.endpoints[0].host;
    // ParseEndpoint stores an IPv6 address without its brackets; they must be back before a port
    // can follow.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return settings.tls ? "https://" + host + ":15671" : "http://" + host + ":15672";
}

bool ListManagedQueues(const AmqpSettings &settings, const std::string &base, std::vector<ManagedQueue> &queues,
                       std::string &error) {
    std::unique_ptr<CURL, void (*)(CURL *)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        error = "libcurl could not start";
        return false;
    }
    // The vhost has to stay a single path segment: the default "/" becomes %2F, giving
    // /api/queues/%2F.
    char *vhost = curl_easy_escape(curl.get(), settings.vhost.data(), int(settings.vhost.size()));
    const std::string url =
        base + "/api/queues/" + (vhost != nullptr ? vhost : "") + "?columns=name,messages_ready,consumers,type";
    curl_free(vhost);
    std::string answer;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_USERNAME, settings.user.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PASSWORD, settings.password.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, kTimeoutSeconds);
    // Keeps libcurl from using signals for its time-outs, which would disturb a process with
    // several threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
    if (!settings.caFile.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, settings.caFile.c_str());
    CURLcode code = curl_easy_perform(curl.get());
    if (code != CURLE_OK) {
        error = base + ": " + curl_easy_strerror(code);
        return false;
    }
    // An HTTP error still counts as a completed transfer for libcurl, so the status needs a check
    // of its own.
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        error = base + " answered HTTP " + std::to_string(status) +
                (status == 401 ? " (the user needs the management or monitoring tag)" : "");
        return false;
    }
    // With exceptions off, malformed JSON yields a discarded value, which is_array() then refuses
    // along with objects and other non-lists.
    nlohmann::json list = nlohmann::json::parse(answer, nullptr, false);
    if (!list.is_array()) {
        error = base + " answered with what is not a list of queues";
        return false;
    }
    // Cleared only once the answer is accepted: on every failure above, the caller's vector is
    // left as it was.
    queues.clear();
    for (const nlohmann::json &entry : list) {
        // Each contains() must come first, as operator[] on a const object requires the key to
        // exist. An entry without a name is skipped; other missing fields keep their defaults.
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) continue;
        ManagedQueue queue;
        queue.name = entry["name"].get<std::string>();
        if (entry.contains("messages_ready") && entry["messages_ready"].is_number_unsigned())
            queue.ready = entry["messages_ready"].get<uint64_t>();
        if (entry.contains("consumers") && entry["consumers"].is_number_unsigned())
            queue.consumers = entry["consumers"].get<uint64_t>();
        if (entry.contains("type") && entry["type"].is_string()) queue.type = entry["type"].get<std::string>();
        queues.push_back(queue);
    }
    return true;
}

}  // namespace gateway
