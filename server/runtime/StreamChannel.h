#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

class YSocketPoller;

// The answer of one multiplexed stream on its way from the thread that serves
// the request to the connection that sends it: the serving side writes into
// it like into a socket (UniversalSocket::openChannel), the connection takes
// the bytes out on its own thread.
//
// Bounded: a write that finds more than the limit waiting blocks until the
// connection takes some (the client's flow-control window holds it up), or
// fails once the connection let go of the stream. The reader's poller is
// woken when bytes arrive in an empty channel and when the output ends.
// Unbounded while the reader itself serves the request (an event loop's
// answer, which is small by rule): nothing may wait then.
class StreamChannel {
public:
    StreamChannel(size_t limit, YSocketPoller* reader) : limit(limit), reader(reader) {}
    StreamChannel(const StreamChannel&) = delete;
    StreamChannel& operator=(const StreamChannel&) = delete;

    // The writer's side. Raises YSocketException (-3) when the reader is gone.
    void write(const void* bytes, size_t count);
    // Nothing more will be written (the serving side closed its end).
    void endOutput();
    void setUnbounded(bool unbounded);

    // The reader's side. Appends up to max waiting bytes to into; the count.
    size_t take(std::string& into, size_t max);
    // Bytes wait or the output ended (a cheap look without the lock).
    bool hasNews() const
    {
        return waiting.load(std::memory_order_acquire) > 0 || endSeen.load(std::memory_order_acquire);
    }
    // The writer ended and every byte was taken.
    bool isFinished();
    // The reader lets go: a blocked or later write fails.
    void detach();

private:
    void wakeReader();

    const size_t limit;
    std::mutex lock;
    std::condition_variable roomMade;
    std::string buffer;
    size_t offset = 0;
    std::atomic<size_t> waiting{0};
    std::atomic<bool> endSeen{false};
    YSocketPoller* reader;
    bool ended = false;
    bool detached = false;
    bool unbounded = false;
};
