#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "server/dns/YDNSClientNetworks.h"

// Response rate limiting per client network (/24, /56), so that the service
// cannot be used to flood an address whose name a forger puts on questions:
// each network gets at most the set number of answers per second; of the
// answers over it, every slip-th goes out truncated (a real client then asks
// over TCP, which no forger can) and the rest are dropped. Loopback clients
// are never limited. The table of networks is bounded: when it is full,
// the networks not seen in the current second are forgotten.
class YDNSRateLimiter {
public:
    enum class Verdict { Answer, Slip, Drop };
    static constexpr size_t MAX_NETWORKS = 65536;

    // answersPerSecond 0: no limit. slip 0: nothing goes out truncated;
    // 1: every limited answer does.
    void configure(unsigned answersPerSecond, unsigned slip);
    Verdict check(const YDNSClientAddress& client, uint64_t nowSeconds);
    bool isOn() const { return m_perSecond > 0; }

private:
    struct Key {
        uint8_t bytes[16];
        bool operator==(const Key& other) const;
    };
    struct KeyHash {
        size_t operator()(const Key& key) const;
    };
    struct Bucket {
        uint64_t second = 0;
        unsigned answers = 0;
        unsigned limited = 0;
    };

    std::atomic<unsigned> m_perSecond{0};
    unsigned m_slip = 2;
    std::mutex m_lock;
    std::unordered_map<Key, Bucket, KeyHash> m_buckets;
};
