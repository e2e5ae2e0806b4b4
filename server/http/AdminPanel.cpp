/*
 * Answers three fixed paths: a JSON snapshot of the server, the same kind of figures as Prometheus
 * text, and a form POST that changes the user file. serve chooses by scriptName; the two read-only
 * answers are built completely in one string from Metrics, the process pools and the certificate
 * folder, and send then writes them with their length. A user change passes the method, origin and
 * size checks before UserFile is called, and a successful one triggers the reload function
 * registered through setReloadRequest. jsonString and labelValue do the escaping for the two text
 * formats, and lastLines supplies the log excerpts.
 */
#include "server/http/AdminPanel.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "server/access/UserFile.h"
#include "server/http/HTTPRequest.h"
#include "server/http/HTTPResponse.h"
#include "server/http/HTTPStatus.h"
#include "server/http/RequestBodyReader.h"
#include "server/runtime/CorvaneControl.h"
#include "server/runtime/Metrics.h"
#include "server/runtime/ServerCFG.h"
#include "server/scripts/ProcessPool.h"
#include "ybase/except/YEOFException.h"
#include "ybase/except/YException.h"
#include "ybase/io/YDirectoryEntries.h"
#include "ybase/io/YFile.h"
#include "ybase/system/YSystem.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/time/YDate.h"

namespace {
// Null until setReloadRequest is called. serveUsers then skips the reload, and a change stays in
// the user file without being announced.
void (*s_requestReload)() = nullptr;
}

void AdminPanel::setReloadRequest(void (*requestReload)())
{
    s_requestReload = requestReload;
}

namespace {

const char STATUS_PATH[] = "/cvadmin/status.json";
const char METRICS_PATH[] = "/cvadmin/metrics";
const char USERS_PATH[] = "/cvadmin/users";
const char ERROR_LOG[] = "log/error.log";
const char DEFAULT_ACCESS_LOG[] = "log/access.log";
const char CERTIFICATE_FOLDER[] = "cfg/ssl";
constexpr unsigned LOG_LINES = 50;
// Bounds the memory used for one log excerpt. It also limits the lines: 65536 / 50 is about 1310,
// so with longer lines on average fewer than LOG_LINES are shown.
constexpr unsigned long TAIL_BYTES = 64 * 1024;
// A body of exactly 8192 bytes is still accepted, one of 8193 is refused. The type is signed like
// the int64_t lengths it is compared with.
constexpr int64_t MAX_FORM_BYTES = 8 * 1024;
constexpr unsigned MAX_CERTIFICATES = 100;

// One certificate file of cfg/ssl and its end of validity.
struct Certificate {
    std::string file;
    std::string subject;
    uint64_t notAfter = 0;  // seconds since 1970
};

// Reads the folder anew on each call, so a replaced certificate shows up without a restart.
// Subfolders and files that cannot be opened or parsed are skipped and do not count towards
// MAX_CERTIFICATES.
std::vector<Certificate> readCertificates()
{
    std::vector<Certificate> certificates;
    YDirectoryEntries entries(CERTIFICATE_FOLDER, "*.crt");
    YFileInfo info;
    while (entries.nextEntry(info) && certificates.size() < MAX_CERTIFICATES) {
        if (info.isDirectory()) continue;
        std::string path = std::string(CERTIFICATE_FOLDER) + "/" + static_cast<const char*>(info.getFilename());
        BIO* input = BIO_new_file(path.c_str(), "r");
        if (input == nullptr) continue;
        // Reads just the first certificate of the file. For a file holding a chain, the entry
        // describes the one that comes first.
        X509* x509 = PEM_read_bio_X509(input, nullptr, nullptr, nullptr);
        // Freed before the result is tested, so that the skip below does not leak it.
        BIO_free(input);
        if (x509 == nullptr) continue;
        Certificate certificate;
        certificate.file = static_cast<const char*>(info.getFilename());
        char subject[256] = "";
        // Writes at most 256 bytes including the final zero, so a longer subject is cut to 255
        // characters.
        X509_NAME_oneline(X509_get_subject_name(x509), subject, sizeof(subject));
        certificate.subject = subject;
        struct tm end{};
        // The ASN.1 time is in UTC, hence timegm and not mktime, which would apply the local time
        // zone. X509_get0_notAfter returns a pointer into x509, so it must be used before
        // X509_free. If the conversion fails, notAfter stays 0.
        if (ASN1_TIME_to_tm(X509_get0_notAfter(x509), &end) == 1) certificate.notAfter = static_cast<uint64_t>(timegm(&end));
        X509_free(x509);
        certificates.push_back(certificate);
    }
    return certificates;
}

// Compares the text of the address: the IPv4 range 127.x.x.x, the short form of the IPv6 loopback,
// and IPv4 loopback mapped into IPv6, as a dual-stack socket reports it. The dot in the prefixes
// keeps the match to a whole first number.
bool isLoopback(const YString& address)
{
    return address.startsWith("127.") || address.equals("::1") || address.startsWith("::ffff:127.");
}

// The access log of the default host as its writer names it today.
YString accessLogPath(const ServerCFG& settings)
{
    YDate now;
    // Follows the same choice as AccessLog::writeAccessLog for a request without a virtual host's
    // own log; those separate logs are not shown in the panel. The cast gives both arms of the
    // condition the type const char*.
    return YString(now.format(settings.logFile.length() > 0 ? static_cast<const char*>(settings.logFile)
                                                            : DEFAULT_ACCESS_LOG));
}

YString formatDouble(double value) { return YFormattedString("%.3f", value); }

// The complete body must be at hand, because its length goes into Content-Length before the first
// byte is written. The answers describe the present moment, so caches are told not to store them.
void send(HTTPResponse& response, unsigned status, const char* contentType, const YString& body)
{
    response.setStatus(status);
    response.setHeader("Content-Type", contentType);
    response.setHeader("Cache-Control", "no-store");
    response.setHeader("X-Content-Type-Options", "nosniff");
    response.setHeader("Content-Length", YFormattedString("%lu", body.length()));
    response.writeBody(body.getBuf(), body.length(), false, true);
}

// ---- status.json -----------------------------------------------------------

void appendPool(YString& json, const char* name, const ProcessPool::Status& status)
{
    // The name is put in without escaping, so it must be a plain word; the callers pass literals.
    // With seven numbers of at most 20 digits the text stays well below the 1 KiB at which a
    // formatted string is cut.
    json += YFormattedString("{\"pool\":\"%s\",\"workers\":%lu,\"busy\":%lu,\"idle\":%lu,\"waiting\":%lu,"
                             "\"served\":%lu,\"replaced\":%lu,\"queue_full\":%lu}",
                             name, status.workers, status.busy, status.idle, status.waiting, status.served,
                             status.replaced, status.queueFull);
}

// A log that is missing or cannot be read gives an empty array, since lastLines then leaves the
// list empty, and the document stays valid JSON.
void appendLines(YString& json, const char* path)
{
    std::vector<YString> lines;
    AdminPanel::lastLines(path, LOG_LINES, lines);
    json += "[";
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) json += ",";
        json += AdminPanel::jsonString(lines[i]);
    }
    json += "]";
}

// Writes the JSON by hand from front to back, so the brackets opened in one piece are closed in a
// later one and the pieces must keep their order. The counters are loaded one after the other
// without a common lock, so figures may differ by requests that finish meanwhile.
YString statusJson(const ServerCFG& settings)
{
    YDate now;
    const uint64_t seconds = now.getTime();
    const uint64_t started = Metrics::startTime();
    const uint64_t lookups = Metrics::dnsCacheLookups.load();
    const uint64_t misses = Metrics::dnsCacheMisses.load();
    // Both counters may move between the two loads. If 10 lookups and then 11 misses were seen,
    // the unsigned difference would wrap to a huge number, so it is held at 0.
    const uint64_t hits = lookups >= misses ? lookups - misses : 0;
    YString json(8192);
    json += "{";
    // The uptime is 0 when no start time is recorded or when the clock was set back behind it; the
    // unsigned subtraction would wrap otherwise.
    json += YFormattedString("\"time\":%llu,\"uptime_seconds\":%llu,", static_cast<unsigned long long>(seconds),
                             static_cast<unsigned long long>(started > 0 && seconds >= started ? seconds - started : 0));
    // The strings from formatDouble are temporaries that live until the end of this statement, so
    // the pointers passed for %s stay valid while the text is formatted.
    json += YFormattedString("\"http\":{\"requests\":%llu,\"client_errors\":%llu,\"server_errors\":%llu,"
                             "\"requests_per_second\":%s,\"errors_per_second\":%s,\"connections_open\":%lld,"
                             "\"connections_idle\":%lld,\"bytes_out\":%llu,\"durations\":{",
                             static_cast<unsigned long long>(Metrics::requests.load()),
                             static_cast<unsigned long long>(Metrics::clientErrors.load()),
                             static_cast<unsigned long long>(Metrics::serverErrors.load()),
                             static_cast<const char*>(formatDouble(Metrics::requestsPerSecond())),
                             static_cast<const char*>(formatDouble(Metrics::errorsPerSecond())),
                             static_cast<long long>(Metrics::connectionsOpen.load()),
                             static_cast<long long>(Metrics::connectionsIdle.load()),
                             static_cast<unsigned long long>(Metrics::bytesOut.load()));
    for (int handler = 0; handler < Metrics::HANDLER_COUNT; ++handler) {
        const Metrics::Histogram& histogram = Metrics::histogram(static_cast<Metrics::Handler>(handler));
        const uint64_t count = histogram.count.load();
        const double sum = static_cast<double>(histogram.sumMicroseconds.load()) / 1e6;
        if (handler > 0) json += ",";
        // sum is in seconds: 4 requests with 10000 microseconds in total give 0.01 * 1000 / 4,
        // written as 2.500. Without requests 0 is written, because 0/0 would print as a word that
        // is not a JSON number.
        json += YFormattedString("\"%s\":{\"count\":%llu,\"average_ms\":%s}",
                                 Metrics::handlerName(static_cast<Metrics::Handler>(handler)),
                                 static_cast<unsigned long long>(count),
                                 static_cast<const char*>(formatDouble(count > 0 ? sum * 1000.0 / count : 0.0)));
    }
    // The first brace closes durations, the second closes http.
    json += "}},\"php\":[";
    appendPool(json, "php-cgi", ProcessPool::getInstance().getStatus());
    json += ",";
    appendPool(json, "engine", ProcessPool::getEngineInstance().getStatus());
    json += YFormattedString("],\"ftp\":{\"sessions\":%lld},", static_cast<long long>(Metrics::ftpSessions.load()));
    // The rate is a fraction from 0 to 1: 200 lookups with 50 misses give 150 / 200, written as
    // 0.750. It is 0 before the first lookup.
    json += YFormattedString("\"dns\":{\"queries\":%llu,\"cache_lookups\":%llu,\"cache_hits\":%llu,\"cache_hit_rate\":%s},",
                             static_cast<unsigned long long>(Metrics::dnsQueries.load()),
                             static_cast<unsigned long long>(lookups), static_cast<unsigned long long>(hits),
                             static_cast<const char*>(formatDouble(lookups > 0 ? double(hits) / double(lookups) : 0.0)));
    json += "\"jobs\":[";
    bool first = true;
    for (const Metrics::JobRun& run : Metrics::jobRuns()) {
        if (!first) json += ",";
        first = false;
        // Texts of any length are appended, never formatted (a formatted
        // string is cut at 1 KiB).
        json += "{\"job\":";
        json += AdminPanel::jsonString(run.job.c_str());
        json += ",\"result\":";
        json += AdminPanel::jsonString(run.result.c_str());
        json += YFormattedString(",\"last_run\":%llu,\"ok\":%s,\"runs\":%llu,\"failures\":%llu}",
                                 static_cast<unsigned long long>(run.time), run.ok ? "true" : "false",
                                 static_cast<unsigned long long>(run.runs),
                                 static_cast<unsigned long long>(run.failures));
    }
    json += "],\"certificates\":[";
    first = true;
    for (const Certificate& certificate : readCertificates()) {
        if (!first) json += ",";
        first = false;
        // Signed on both sides, so that an expired certificate gives a negative number instead of
        // wrapping. The division cuts towards zero: 36 hours left count as 1 day, and one that
        // expired 12 hours ago still shows 0.
        const long long daysLeft = (static_cast<long long>(certificate.notAfter) - static_cast<long long>(seconds)) / 86400;
        json += "{\"file\":";
        json += AdminPanel::jsonString(certificate.file.c_str());
        json += ",\"subject\":";
        json += AdminPanel::jsonString(certificate.subject.c_str());
        json += YFormattedString(",\"not_after\":%llu,\"days_left\":%lld}",
                                 static_cast<unsigned long long>(certificate.notAfter), daysLeft);
    }
    json += "],\"users\":[";
    std::vector<User> users;
    // An unreadable user file must not cost the rest of the status, so the list is shown empty.
    // Clearing also drops entries that were read before the failure.
    try {
        UserFile::read(UserFile::PATH, users);
    } catch (const YException&) {
        users.clear();
    }
    for (size_t i = 0; i < users.size(); ++i) {
        if (i > 0) json += ",";
        // Just the name and the home directory go into the answer; nothing else of a User is
        // written.
        json += "{\"name\":";
        json += AdminPanel::jsonString(users[i].name);
        json += ",\"home\":";
        json += AdminPanel::jsonString(users[i].homeDirectory);
        json += "}";
    }
    json += "],\"logs\":{\"error\":";
    appendLines(json, ERROR_LOG);
    json += ",\"access\":";
    appendLines(json, accessLogPath(settings));
    // Closes logs and then the whole document.
    json += "}}";
    return json;
}

// ---- metrics ---------------------------------------------------------------

YString labelValue(const char* text)
{
    // The Prometheus text format wants backslash, quote and line feed escaped in a label value. A
    // job named a"b becomes a\"b; left alone, the quote would end the value early and spoil the
    // line for the scraper.
    YString out;
    for (const char* c = text; *c != 0; ++c) {
        if (*c == '\\') out += "\\\\";
        else if (*c == '"') out += "\\\"";
        else if (*c == '\n') out += "\\n";
        else out.append(*c);
    }
    return out;
}

// Writes the head of a metric. The format wants it once per name and ahead of the samples, so
// callers with several samples call this once and then sampleLine for each of them.
void family(YString& text, const char* name, const char* type, const char* help)
{
    text += YFormattedString("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// labels is the finished text between the braces, with its values already escaped; null or empty
// leaves the braces out. It is appended rather than formatted because a job or file name may be
// long.
void sampleLine(YString& text, const char* name, const char* labels, double value)
{
    text += name;
    if (labels != nullptr && *labels != 0) {
        text += "{";
        text += labels;
        text += "}";
    }
    // Seventeen digits reproduce a double exactly. Plain %g would keep six, turning a counter of
    // 1234567 into 1.23457e+06 and making timestamps useless.
    text += YFormattedString(" %.17g\n", value);
}

void single(YString& text, const char* name, const char* type, const char* help, double value)
{
    family(text, name, type, help);
    sampleLine(text, name, nullptr, value);
}

// Metrics counts a request in one bucket, whereas the Prometheus histogram wants running totals:
// stored counts of 3, 2 and 1 are written as 3, 5 and 6. The limits are kept in microseconds and
// written in seconds, so 250000 would appear as le="0.25".
void appendDurations(YString& text)
{
    const char* name = "corvane_http_request_duration_seconds";
    family(text, name, "histogram", "Time from a request's head to the end of its answer, by handler.");
    for (int handler = 0; handler < Metrics::HANDLER_COUNT; ++handler) {
        const Metrics::Histogram& histogram = Metrics::histogram(static_cast<Metrics::Handler>(handler));
        const char* handlerName = Metrics::handlerName(static_cast<Metrics::Handler>(handler));
        uint64_t cumulative = 0;
        for (size_t bucket = 0; bucket < Metrics::BUCKET_COUNT; ++bucket) {
            cumulative += histogram.buckets[bucket].load();
            text += YFormattedString("%s_bucket{handler=\"%s\",le=\"%g\"} %llu\n", name, handlerName,
                                     static_cast<double>(Metrics::BUCKET_LIMITS_US[bucket]) / 1e6,
                                     static_cast<unsigned long long>(cumulative));
        }
        // The array has one more element than there are limits; it holds the requests slower than
        // the last limit and completes the total for +Inf.
        cumulative += histogram.buckets[Metrics::BUCKET_COUNT].load();
        text += YFormattedString("%s_bucket{handler=\"%s\",le=\"+Inf\"} %llu\n", name, handlerName,
                                 static_cast<unsigned long long>(cumulative));
        text += YFormattedString("%s_sum{handler=\"%s\"} %.6f\n", name, handlerName,
                                 static_cast<double>(histogram.sumMicroseconds.load()) / 1e6);
        // Uses the running total, not histogram.count, so that _count equals the +Inf bucket even
        // if requests finish while the buckets are being read.
        text += YFormattedString("%s_count{handler=\"%s\"} %llu\n", name, handlerName,
                                 static_cast<unsigned long long>(cumulative));
    }
}

void appendPools(YString& text)
{
    // The status of both pools is fetched once, so the three families below describe the same
    // state. The loops run per family and not per pool because the format wants the samples of one
    // metric kept together.
    const struct {
        const char* name;
        ProcessPool::Status status;
    } pools[] = {{"php-cgi", ProcessPool::getInstance().getStatus()},
                 {"engine", ProcessPool::getEngineInstance().getStatus()}};
    family(text, "corvane_php_workers", "gauge", "PHP worker processes by pool and state.");
    for (const auto& pool : pools) {
        sampleLine(text, "corvane_php_workers", YFormattedString("pool=\"%s\",state=\"busy\"", pool.name), pool.status.busy);
        sampleLine(text, "corvane_php_workers", YFormattedString("pool=\"%s\",state=\"idle\"", pool.name), pool.status.idle);
    }
    family(text, "corvane_php_requests_waiting", "gauge", "Requests waiting for a free PHP worker.");
    for (const auto& pool : pools)
        sampleLine(text, "corvane_php_requests_waiting", YFormattedString("pool=\"%s\"", pool.name), pool.status.waiting);
    family(text, "corvane_php_requests_served_total", "counter", "Requests a PHP worker answered.");
    for (const auto& pool : pools)
        sampleLine(text, "corvane_php_requests_served_total", YFormattedString("pool=\"%s\"", pool.name), pool.status.served);
}

// One family with a sample per scheduled job.
template <class Value>
void appendJobFamily(YString& text, const std::vector<Metrics::JobRun>& runs, const char* name, const char* type,
                     const char* help, Value value)
{
    // value is called with a JobRun and returns the number for its sample. The label text is a
    // temporary that lives until sampleLine returns.
    family(text, name, type, help);
    for (const Metrics::JobRun& run : runs)
        sampleLine(text, name, YString("job=\"") + labelValue(run.job.c_str()) + "\"", value(run));
}

void appendJobsAndCertificates(YString& text)
{
    // One copy serves the three families, so the time, success and failure count written for a job
    // belong to the same state.
    const std::vector<Metrics::JobRun> runs = Metrics::jobRuns();
    appendJobFamily(text, runs, "corvane_job_last_run_timestamp_seconds", "gauge", "When a scheduled job last ran.",
                    [](const Metrics::JobRun& run) { return static_cast<double>(run.time); });
    appendJobFamily(text, runs, "corvane_job_last_run_success", "gauge", "1 when the job's last run succeeded.",
                    [](const Metrics::JobRun& run) { return run.ok ? 1.0 : 0.0; });
    appendJobFamily(text, runs, "corvane_job_failures_total", "counter", "Runs of a job that failed.",
                    [](const Metrics::JobRun& run) { return static_cast<double>(run.failures); });
    family(text, "corvane_certificate_expiry_timestamp_seconds", "gauge", "End of validity of a certificate of cfg/ssl.");
    for (const Certificate& certificate : readCertificates())
        sampleLine(text, "corvane_certificate_expiry_timestamp_seconds",
                   YString("file=\"") + labelValue(certificate.file.c_str()) + "\"",
                   static_cast<double>(certificate.notAfter));
}

// Builds the complete text for one scrape. Unlike statusJson it gives no rates or averages but
// totals, from which the scraper works out its own. The counters become doubles, which hold whole
// numbers exactly up to 2^53.
YString metricsText()
{
    YDate now;
    const uint64_t seconds = now.getTime();
    const uint64_t started = Metrics::startTime();
    const uint64_t lookups = Metrics::dnsCacheLookups.load();
    const uint64_t misses = Metrics::dnsCacheMisses.load();
    YString text(8192);
    single(text, "corvane_uptime_seconds", "gauge", "Seconds since the server process started.",
           static_cast<double>(started > 0 && seconds >= started ? seconds - started : 0));
    single(text, "corvane_http_requests_total", "counter", "HTTP requests answered.", double(Metrics::requests.load()));
    family(text, "corvane_http_errors_total", "counter", "HTTP answers with an error status, by class.");
    sampleLine(text, "corvane_http_errors_total", "class=\"4xx\"", double(Metrics::clientErrors.load()));
    sampleLine(text, "corvane_http_errors_total", "class=\"5xx\"", double(Metrics::serverErrors.load()));
    single(text, "corvane_http_response_bytes_total", "counter", "Bytes of HTTP answers sent.",
           double(Metrics::bytesOut.load()));
    single(text, "corvane_http_connections_open", "gauge", "Open HTTP(S) client connections.",
           double(Metrics::connectionsOpen.load()));
    single(text, "corvane_http_connections_idle", "gauge", "Kept-alive connections waiting for their next request.",
           double(Metrics::connectionsIdle.load()));
    appendDurations(text);
    appendPools(text);
    single(text, "corvane_ftp_sessions", "gauge", "FTP clients connected.", double(Metrics::ftpSessions.load()));
    single(text, "corvane_dns_queries_total", "counter", "DNS queries answered.", double(Metrics::dnsQueries.load()));
    single(text, "corvane_dns_cache_lookups_total", "counter", "Forwarded DNS questions looked up in the cache.",
           double(lookups));
    single(text, "corvane_dns_cache_hits_total", "counter", "Forwarded DNS questions answered from the cache.",
           double(lookups >= misses ? lookups - misses : 0));
    appendJobsAndCertificates(text);
    return text;
}

// ---- users -----------------------------------------------------------------

// The value of one field of an application/x-www-form-urlencoded body.
YString formField(const std::string& body, const char* name)
{
    // The key includes "=" and is compared at the start of a pair, so "name" does not match inside
    // "username=x". For "action=add&name=a+b" the first pair ends at 10, the second starts at 11
    // and gives "a b". The first of several equal names wins, and a missing field looks the same
    // as an empty one.
    const std::string key = std::string(name) + "=";
    size_t start = 0;
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        if (body.compare(start, key.size(), key) == 0) {
            // The length cannot go below zero: the matched key contains no '&', so it lies
            // completely before end.
            std::string raw = body.substr(start + key.size(), end - start - key.size());
            // Must come before the percent decoding. A real plus sign arrives as %2B and would
            // turn into a blank if the order were reversed.
            for (char& c : raw) {
                if (c == '+') c = ' ';
            }
            YString value;
            HTTPRequest::percentDecode(raw.c_str(), raw.size(), value, false);
            return value;
        }
        // After the last pair this is one past the size, which ends the loop before compare could
        // throw for a position out of range.
        start = end + 1;
    }
    return YString();
}

// The change comes from the panel's own page (see the class comment).
bool isSameOrigin(HTTPRequest& request)
{
    // getHeader gives an empty string for an absent header. This one is compulsory: a plain HTML
    // form cannot send it, and a script on another site needs the server's consent through a CORS
    // preflight.
    if (*request.getHeader("X-CORVANE-PANEL") == 0) return false;
    // Browsers that send this header state the relation themselves; others leave it out, so its
    // absence is not held against the request.
    const char* site = request.getHeader("SEC-FETCH-SITE");
    if (*site != 0 && std::strcmp(site, "same-origin") != 0) return false;
    const char* origin = request.getHeader("ORIGIN");
    if (*origin == 0) return true;
    const char* host = request.getHeader("HOST");
    const char* afterScheme = std::strstr(origin, "://");
    return afterScheme != nullptr && *host != 0 && std::strcmp(afterScheme + 3, host) == 0;
}

bool readForm(HTTPRequest& request, HTTPResponse& response, std::string& body)
{
    // A chunked body does not announce its size, so it is refused along with one that announces
    // too much, before anything is read.
    if (request.chunkedBody || request.contentLength > MAX_FORM_BYTES) return false;
    char buffer[1024];
    // Reads until the announced length is reached; an end or error before that counts as failure.
    // With a length of 0 nothing is read and the form is empty, which serveUsers later answers as
    // an unknown action.
    while (static_cast<int64_t>(body.size()) < request.contentLength) {
        const int got = request.body->read(buffer, sizeof(buffer));
        if (got <= 0) return false;
        body.append(buffer, static_cast<size_t>(got));
    }
    return true;
}

// The checks go from cheap to costly, and the user file is not touched until the method, the
// origin and the form have been accepted.
void serveUsers(HTTPRequest& request, HTTPResponse& response)
{
    if (request.methodIndex != HTTPRequest::METHOD_POST) {
        response.setHeader("Allow", "POST");
        send(response, 405, "application/json", "{\"ok\":false,\"message\":\"POST only\"}");
        return;
    }
    if (!isSameOrigin(request)) {
        send(response, 403, "application/json", "{\"ok\":false,\"message\":\"not sent by the panel\"}");
        return;
    }
    std::string body;
    if (!readForm(request, response, body)) {
        // Part of the body may still be unread. On a connection kept alive those bytes would be
        // taken for the start of the next request.
        response.setKeepAlive(false);
        send(response, 413, "application/json", "{\"ok\":false,\"message\":\"form missing or too large\"}");
        return;
    }
    const YString action = formField(body, "action");
    const YString name = formField(body, "name");
    const YString password = formField(body, "password");
    UserFile::Result result = UserFile::Result::BadName;
    // The home directory is read for "add" alone; the other actions ignore such a field.
    if (action.equals("add")) result = UserFile::addUser(UserFile::PATH, name, password, formField(body, "home"));
    else if (action.equals("password")) result = UserFile::setPassword(UserFile::PATH, name, password);
    else if (action.equals("remove")) result = UserFile::removeUser(UserFile::PATH, name);
    else {
        send(response, 400, "application/json", "{\"ok\":false,\"message\":\"unknown action\"}");
        return;
    }
    const bool ok = result == UserFile::Result::Done;
    // A missing user gives 404, a name already taken 409 and a failed write 500. The remaining
    // refusals, such as a bad name, are the sender's mistake and give 400.
    unsigned status = 200;
    if (result == UserFile::Result::NotFound) status = 404;
    else if (result == UserFile::Result::Exists) status = 409;
    else if (result == UserFile::Result::WriteFailed) status = 500;
    else if (!ok) status = 400;
    // The workers read the users with their settings: a reload (as the
    // control file "restart" does) makes them and /webdav-users/ see the change.
    if (ok && s_requestReload != nullptr) s_requestReload();
    // The action is one of the three known words by now, but the name is free text, so jsonString
    // keeps line feeds in it from splitting the log entry. The password is not logged.
    if (response.getControl() != nullptr) {
        const YString what = YFormattedString("Panel: %s of user %s: %s", static_cast<const char*>(action),
                                              static_cast<const char*>(AdminPanel::jsonString(name)),
                                              UserFile::describe(result));
        response.getControl()->log(what, result == UserFile::Result::WriteFailed ? LOG_ERROR : LOG_STATUS, nullptr);
    }
    // jsonString brings its own quotes, so the format has none around the message.
    send(response, status, "application/json",
         YFormattedString("{\"ok\":%s,\"message\":%s}", ok ? "true" : "false",
                          static_cast<const char*>(AdminPanel::jsonString(UserFile::describe(result)))));
}

}  // namespace

// Compares complete paths, so "/cvadmin/metrics/" or a deeper path is not claimed.
bool AdminPanel::handles(const YString& scriptName)
{
    return scriptName.equals(STATUS_PATH) || scriptName.equals(METRICS_PATH) || scriptName.equals(USERS_PATH);
}

bool AdminPanel::isOpenMetricsRequest(const HTTPRequest& request, const ServerCFG& settings)
{
    // Needs the setting, the metrics path and a loopback client together; the status and user
    // paths do not qualify from any address. serve does not ask this, so the answer is for the
    // caller to act on.
    return settings.metricsFromLoopback && request.scriptName.equals(METRICS_PATH) && isLoopback(request.remoteAddr);
}

// Call it just for paths that handles accepts: whatever is neither the user nor the metrics path
// gets the status document. The user path comes first because it takes POST, which the check after
// it refuses.
void AdminPanel::serve(HTTPRequest& request, HTTPResponse& response, const ServerCFG& settings)
{
    if (request.scriptName.equals(USERS_PATH)) {
        serveUsers(request, response);
        return;
    }
    if (request.methodIndex != HTTPRequest::METHOD_GET && request.methodIndex != HTTPRequest::METHOD_HEAD) {
        response.setHeader("Allow", "GET, HEAD");
        send(response, 405, "text/plain", "GET only\n");
        return;
    }
    if (request.scriptName.equals(METRICS_PATH)) send(response, 200, "text/plain; version=0.0.4; charset=utf-8", metricsText());
    else send(response, 200, "application/json", statusJson(settings));
}

YString AdminPanel::jsonString(const char* text)
{
    YString out("\"");
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != 0; ++c) {
        if (*c == '"') out += "\\\"";
        else if (*c == '\\') out += "\\\\";
        else if (*c < 0x20 || *c == 0x7f) out += YFormattedString("\\u%04x", *c);
        else out.append(*c);
    }
    out += "\"";
    return out;
}

// Reads the end of the file and hands out its last maxLines lines, oldest first. Old contents of
// lines are dropped at once, so a missing file or a failed read leaves the list empty instead of
// throwing.
void AdminPanel::lastLines(const char* path, unsigned maxLines, std::vector<YString>& lines)
{
    lines.clear();
    std::string tail;
    try {
        if (!YSystem::existsFile(path, false)) return;
        YFile file(path);
        const uint64_t size = file.getSize64();
        // For a file of 100000 bytes reading starts at 34464; one of up to 64 KiB is read from the
        // beginning.
        const uint64_t start = size > TAIL_BYTES ? size - TAIL_BYTES : 0;
        file.setPos64(static_cast<int64_t>(start));
        tail.resize(static_cast<size_t>(size - start));
        // The log may become shorter between asking for its size and reading it. The inner handler
        // then keeps the bytes that did arrive, whereas the outer one would give up the whole
        // excerpt.
        try {
            file.read(tail.data(), static_cast<unsigned long>(tail.size()));
        } catch (const YEOFException&) {
            tail.resize(file.getLastShortCount());
        }
        // A start in the middle of the file begins with the rest of a line.
        if (start > 0) {
            // If the excerpt contains no line feed, it is the middle of one very long line and is
            // dropped completely.
            const size_t newline = tail.find('\n');
            tail.erase(0, newline == std::string::npos ? tail.size() : newline + 1);
        }
    } catch (const YException&) {
        return;
    }
    std::vector<std::string> all;
    size_t begin = 0;
    // A line feed at the end of the file adds no empty line: "a\nb\n" gives two lines. A last line
    // without one is still taken.
    while (begin < tail.size()) {
        size_t end = tail.find('\n', begin);
        if (end == std::string::npos) end = tail.size();
        all.push_back(tail.substr(begin, end - begin));
        begin = end + 1;
    }
    // With 120 lines and a maximum of 50 the copy starts at index 70; with fewer lines than the
    // maximum it starts at 0.
    const size_t first = all.size() > maxLines ? all.size() - maxLines : 0;
    for (size_t i = first; i < all.size(); ++i) lines.push_back(YString(all[i].c_str()));
}
