#pragma once

#include "server/scripts/FCGIRecord.h"

// Takes the records of a FastCGI server's answer out of the bytes received,
// in whatever pieces they arrive: a record may be split anywhere, and one
// piece may hold several records. The reader keeps its place between pieces,
// so the stream never loses its record boundaries.
//
// The answer ends with an end-request record or with any record without
// content (the empty record that closes the output stream). The content of
// output records is handed out as it arrives, possibly in several parts per
// record, and so is the content of error-output records; other records and
// padding are skipped.
class FCGIRecordReader {
public:
    // Receives the parts of the output stream.
    class OutputSink {
    public:
        virtual ~OutputSink() = default;
        virtual void onOutput(const char* data, unsigned long length) = 0;
        // Parts of the error stream (standard-error records).
        virtual void onErrorOutput(const char* /*data*/, unsigned long /*length*/) {}
    };

    explicit FCGIRecordReader(OutputSink& sink) : sink(sink) {}

    // Consumes bytes up to the end of the answer and returns how many it
    // used; bytes after the end are left alone.
    unsigned long feed(const unsigned char* data, unsigned long length);
    // True once the answer has ended; feed then uses no more bytes.
    bool isFinished() const { return state == FINISHED; }

private:
    enum State { HEADER, CONTENT, PADDING, FINISHED };

    void startRecord();

    OutputSink& sink;
    State state = HEADER;
    unsigned char header[FCGIRecord::HEADER_SIZE] = {};
    unsigned long headerFill = 0;
    unsigned char recordType = 0;
    unsigned long contentLeft = 0;
    unsigned long paddingLeft = 0;
};
