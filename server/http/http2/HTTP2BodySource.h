#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <string>
#include <utility>

// Where an answer's body comes from. HTTP2Session asks for the next bytes
// whenever flow control lets it send on the stream; a source with nothing
// ready says LATER, and the stream waits (the others go on) until the owner
// calls HTTP2Session::resumeStream. Called on the session's thread only.
class HTTP2BodySource {
public:
    enum class State {
        DATA,    // length bytes were written, more follow
        LAST,    // length bytes (maybe 0) were written, the body ends here
        LATER,   // nothing ready now; resumeStream when there is
        FAILED   // the body cannot be finished: the stream is reset
    };
    struct Chunk {
        State state = State::LAST;
        size_t length = 0;
    };

    virtual ~HTTP2BodySource() = default;
    // At most size bytes into buffer.
    virtual Chunk read(uint8_t* buffer, size_t size) = 0;
};

// A body held in memory as a whole (an error page, a small file).
class HTTP2StringBody : public HTTP2BodySource {
public:
    explicit HTTP2StringBody(std::string body) : body(std::move(body)) {}

    Chunk read(uint8_t* buffer, size_t size) override {
        size_t length = std::min(size, body.size() - offset);
        body.copy(reinterpret_cast<char*>(buffer), length, offset);
        offset += length;
        return {offset == body.size() ? State::LAST : State::DATA, length};
    }

private:
    std::string body;
    size_t offset = 0;
};
