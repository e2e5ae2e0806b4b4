#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/runtime/AcmeClient.h"
#include "ybase/text/YString.h"
#include "ybase/thread/YCriticalSection.h"
#include "ybase/thread/YRunable.h"

class CorvaneControl;

// Keeps certificates from an ACME authority for the names of a setting, on
// a thread of its own (never a listener's): at start a name without a
// current certificate from the authority is ordered at once; a certificate
// is renewed once two thirds of its lifetime have passed, or earlier within
// the window the authority's renewal information suggests. A failure keeps
// the certificate in use and is tried again after a spread-out wait (one
// minute doubling up to a day, or the authority's Retry-After when longer).
//
// A name and its "www." twin share one certificate, kept under the bare
// name's pair in cfg/ssl/ (NAME.crt, the chain; key/NAME.key, 0600). Each
// new pair is handed to the install function, which swaps it into the TLS
// contexts without a restart. Every step goes to the error log.
//
// Process-wide: start replaces a running service; stop waits for it.
class AcmeService : private YRunable {
public:
    struct Config {
        std::vector<std::string> names;
        AcmeClient::Settings client;
    };
    using Install = std::function<bool(const YString& pair, const std::vector<YString>& names)>;

    // The names of one certificate and the pair it is kept under.
    struct Group {
        std::string pair;
        std::vector<std::string> names;
    };

    static constexpr const char* ACCOUNT_KEY_PATH = "cfg/ssl/key/acme_account.key";
    // A planned renewal is looked at again at least this often (new renewal
    // information, a pair replaced by hand).
    static constexpr int64_t MAX_SLEEP_SECONDS = 6 * 3600;

    static void start(CorvaneControl* control, const Config& config, Install install);
    static void stop();
    // Whether a host name is one of the names of the running service.
    static bool isManagedName(const char* host);

    // The names of a setting's value (split at ',' and blanks, in lower
    // case) grouped into certificates; names that cannot be ordered (no
    // host name, a wildcard) go to rejected.
    static std::vector<Group> groupNames(const std::string& text, std::vector<std::string>& rejected);

private:
    AcmeService() = default;
    ~AcmeService() override;
    static AcmeService& instance();
    void run() override;

    struct Plan {
        Group group;
        int64_t due = 0;           // seconds since 1970
        unsigned failures = 0;
        std::string replaces;      // renewal-information identifier of the pair in use
    };
    // When the group's pair is due: now when it is missing, does not cover
    // every name or is none the authority issued; else its renewal time.
    void schedule(Plan& plan);
    void attempt(Plan& plan);
    bool writePair(const Group& group, const AcmeClient::Result& result, std::string& error);
    void log(const std::string& text, bool error);

    CorvaneControl* m_control = nullptr;
    Config m_config;
    Install m_install;
    std::vector<Plan> m_plans;
    YCriticalSection m_lock;                 // m_client, m_names
    std::unique_ptr<AcmeClient> m_client;
    std::vector<std::string> m_names;
    std::atomic<bool> m_stopping{false};
};
