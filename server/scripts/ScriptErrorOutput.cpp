/*
 * Splits a script's raw error bytes into cleaned lines and passes them to the control's error log.
 * Bytes gather in line until a line end, when endLine logs and empties it; finish flushes the rest
 * and reports the dropped bytes. This state lives across calls, so a line, or even a CR LF, may be
 * split between two append calls.
 */
#include "server/scripts/ScriptErrorOutput.h"

#include "server/runtime/CorvaneControl.h"
#include "ybase/text/YFormattedString.h"

ScriptErrorOutput::ScriptErrorOutput(CorvaneControl* control, const ConnectionInfo* origin, const char* scriptName)
    : control(control), hasOrigin(origin != nullptr)
{
    if (origin)
        this->origin = *origin;
    // A file name may hold any byte but NUL: it shapes no line either.
    for (const char* p = scriptName ? scriptName : ""; *p; ++p) {
        // Unsigned, since a plain char may be negative from 0x80 up and would then count as a
        // control byte.
        unsigned char byte = static_cast<unsigned char>(*p);
        this->scriptName.append(static_cast<int>(byte < 0x20 || byte == 0x7F ? '?' : byte));
    }
}

ScriptErrorOutput::~ScriptErrorOutput()
{
    try {
        finish();
    } catch (...) {
        // Logging never fails the request that produced the output.
    }
}

void ScriptErrorOutput::append(const char* data, unsigned long length)
{
    for (unsigned long i = 0; i < length; ++i) {
        unsigned char byte = static_cast<unsigned char>(data[i]);
        bool wasCR = lastWasCR;
        lastWasCR = byte == '\r';
        if (byte == '\n' && wasCR)
            continue;  // the LF of a CR LF: the CR has ended the line
        if (byte == '\r' || byte == '\n') {
            endLine();
            continue;
        }
        // A full line drops bytes only until its next line end; a spent REQUEST_LIMIT drops all
        // further text of the run, for example after eight lines of 2048 bytes.
        if (logged >= REQUEST_LIMIT || line.length() >= LINE_LIMIT) {
            ++dropped;
            continue;
        }
        line.append(static_cast<int>((byte < 0x20 && byte != '\t') || byte == 0x7F ? '?' : byte));
        ++logged;
    }
}

void ScriptErrorOutput::finish()
{
    endLine();
    if (dropped == 0)
        return;
    log(YFormattedString("Error output of %s: %lu more bytes not logged", static_cast<const char*>(scriptName),
                         dropped));
    // Zeroed so that the destructor's own finish does not log the count again.
    dropped = 0;
}

YString ScriptErrorOutput::formatLine(const char* scriptName, const char* text, unsigned long length)
{
    YString out("Error output of ");
    out.append(scriptName);
    out.append(": ");
    out.append(reinterpret_cast<const unsigned char*>(text), length);
    return out;
}

void ScriptErrorOutput::endLine()
{
    if (line.length() == 0)
        return;
    log(formatLine(scriptName, line, line.length()));
    line.truncate(0);
}

void ScriptErrorOutput::log(const YString& text)
{
    if (control)
        control->log(text, LOG_ERROR, hasOrigin ? &origin : nullptr);
}
