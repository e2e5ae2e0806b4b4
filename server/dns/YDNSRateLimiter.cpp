/*
 * Decides for each client network whether an answer goes out, from a bucket that counts the
 * answers of the current second. configure and check share the table of buckets under m_lock.
 */
#include "server/dns/YDNSRateLimiter.h"

#include <cstring>

bool YDNSRateLimiter::Key::operator==(const Key& other) const
{
    return std::memcmp(bytes, other.bytes, sizeof bytes) == 0;
}

size_t YDNSRateLimiter::KeyHash::operator()(const Key& key) const
{
    // FNV-1a: the keys are network prefixes, mostly zero bytes behind them.
    uint64_t hash = 1469598103934665603ULL;
    for (uint8_t byte : key.bytes)
        hash = (hash ^ byte) * 1099511628211ULL;
    return static_cast<size_t>(hash);
}

void YDNSRateLimiter::configure(unsigned answersPerSecond, unsigned slip)
{
    std::lock_guard<std::mutex> locker(m_lock);
    m_perSecond = answersPerSecond;
    m_slip = slip;
    m_buckets.clear();
}

YDNSRateLimiter::Verdict YDNSRateLimiter::check(const YDNSClientAddress& client, uint64_t nowSeconds)
{
    if (m_perSecond == 0 || client.isLoopback())
        return Verdict::Answer;
    Key key;
    std::memcpy(key.bytes, client.network().bytes, sizeof key.bytes);
    std::lock_guard<std::mutex> locker(m_lock);
    // The sweep runs only when a new network meets a full table; known networks keep their buckets
    // without it.
    if (m_buckets.size() >= MAX_NETWORKS && m_buckets.find(key) == m_buckets.end()) {
        for (auto it = m_buckets.begin(); it != m_buckets.end();)
            it = it->second.second == nowSeconds ? std::next(it) : m_buckets.erase(it);
        if (m_buckets.size() >= MAX_NETWORKS)
            return Verdict::Drop;  // a flood from that many networks at once
    }
    Bucket& bucket = m_buckets[key];
    if (bucket.second != nowSeconds) {
        bucket.second = nowSeconds;
        bucket.answers = 0;
    }
    if (bucket.answers < m_perSecond) {
        ++bucket.answers;
        return Verdict::Answer;
    }
    // limited is not reset with the second, so the slip rhythm carries on across seconds. With 5
    // answers per second and slip 2, a new network's sixth question is dropped and its seventh
    // slips.
    ++bucket.limited;
    if (m_slip > 0 && bucket.limited % m_slip == 0)
        return Verdict::Slip;
    return Verdict::Drop;
}
