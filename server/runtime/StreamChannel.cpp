#include "server/runtime/StreamChannel.h"

#include <algorithm>

#include "ybase/except/YSocketException.h"
#include "ybase/net/YSocketPoller.h"

namespace {
const int ID_WRITE_FAILED = -3;
}

void StreamChannel::write(const void* bytes, size_t count)
{
    std::unique_lock<std::mutex> locked(lock);
    // Waits before adding, so one write of any size may always go in: a
    // writer is held up only while the reader has a full limit to send.
    roomMade.wait(locked, [this] { return detached || unbounded || buffer.size() - offset < limit; });
    if (detached || ended) throw YSocketException("Cannot write into socket.", ID_WRITE_FAILED);
    if (count == 0) return;
    const bool wasEmpty = buffer.size() == offset;
    if (offset > 0 && offset == buffer.size()) {
        buffer.clear();
        offset = 0;
    }
    buffer.append(static_cast<const char*>(bytes), count);
    waiting.store(buffer.size() - offset, std::memory_order_release);
    if (wasEmpty) wakeReader();
}

void StreamChannel::endOutput()
{
    std::lock_guard<std::mutex> locked(lock);
    if (ended) return;
    ended = true;
    endSeen.store(true, std::memory_order_release);
    wakeReader();
}

void StreamChannel::setUnbounded(bool value)
{
    std::lock_guard<std::mutex> locked(lock);
    unbounded = value;
    roomMade.notify_all();
}

size_t StreamChannel::take(std::string& into, size_t max)
{
    std::lock_guard<std::mutex> locked(lock);
    const size_t count = std::min(max, buffer.size() - offset);
    if (count == 0) return 0;
    if (into.empty() && offset == 0 && count == buffer.size()) {
        into.swap(buffer);
    } else {
        into.append(buffer, offset, count);
        offset += count;
        if (offset == buffer.size()) {
            buffer.clear();
            offset = 0;
        }
    }
    waiting.store(buffer.size() - offset, std::memory_order_release);
    roomMade.notify_all();
    return count;
}

bool StreamChannel::isFinished()
{
    std::lock_guard<std::mutex> locked(lock);
    return ended && buffer.size() == offset;
}

void StreamChannel::detach()
{
    std::lock_guard<std::mutex> locked(lock);
    detached = true;
    reader = nullptr;
    buffer.clear();
    offset = 0;
    waiting.store(0, std::memory_order_release);
    roomMade.notify_all();
}

void StreamChannel::wakeReader()
{
    // Under the lock: detach (on the reader's thread, before its poller
    // goes) cannot pass a wake in progress.
    if (reader != nullptr && !unbounded) reader->wake();
}
