/*
 * Writes to and reads from the standard descriptors, and turns four process signals into events
 * for one handler. Input is taken byte by byte with no buffer here, so nothing is read past the
 * line feed. Signals take a separate path: installControlHandler blocks them, and a detached
 * thread collects them with sigwait and calls the stored handler.
 */
#include "ybase/system/YConsole.h"

#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

YConsole::ControlHandler g_controlHandler = nullptr;

sigset_t controlSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1);
    return signals;
}

// Runs the handler as ordinary code on this thread, not in signal context, so it is not limited to
// async-signal-safe calls. Events are handled one at a time: a slow handler delays the next.
void* waitForControlSignals(void*)
{
    const sigset_t signals = controlSignals();
    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0)
            continue;
        // SIGTERM has no branch below; it is the one signal of the set that keeps this default.
        int event = YConsole::EVENT_SHUTDOWN;
        if (signal == SIGINT)
            event = YConsole::EVENT_INTERRUPT;
        else if (signal == SIGHUP)
            event = YConsole::EVENT_RELOAD;
        else if (signal == SIGUSR1)
            event = YConsole::EVENT_REOPEN_LOGS;
        if (g_controlHandler != nullptr)
            g_controlHandler(event);
    }
    return nullptr;
}

} // namespace

void YConsole::write(const char* text, bool errorStream)
{
    const int fd = errorStream ? STDERR_FILENO : STDOUT_FILENO;
    size_t remaining = std::strlen(text);
    while (remaining > 0) {
        const ssize_t written = ::write(fd, text, remaining);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;  // a console that is gone does not stop the server
        }
        // A write may take only part of the text; the loop goes on with the rest.
        text += written;
        remaining -= static_cast<size_t>(written);
    }
}

bool YConsole::readLine(YString& line, unsigned long maxLength)
{
    line.clear();
    bool any = false;
    for (;;) {
        char ch;
        const ssize_t count = ::read(STDIN_FILENO, &ch, 1);
        if (count < 0 && errno == EINTR)
            continue;
        // End of input and a read error end alike: a last line without LF still counts, and only
        // the call after it returns false.
        if (count <= 0)
            return any;
        any = true;
        if (ch == '\n')
            return true;
        if (ch != '\r' && line.length() < maxLength)
            line.append(static_cast<int>(static_cast<unsigned char>(ch)));
    }
}

void YConsole::setInputEcho(bool on)
{
    termios mode{};
    if (tcgetattr(STDIN_FILENO, &mode) != 0)
        return;  // not a terminal: nothing is echoed anyway
    if (on)
        mode.c_lflag |= ECHO;
    else
        mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &mode);
}

bool YConsole::readSecret(YString& line)
{
    setInputEcho(false);
    const bool read = readLine(line, 1024);
    setInputEcho(true);
    write("\r\n");
    return read;
}

void YConsole::installControlHandler(ControlHandler handler)
{
    // Stored before the thread starts, so the thread finds it set. The mask must also be in place
    // by then, since new threads inherit it and sigwait needs the signals blocked.
    g_controlHandler = handler;
    signal(SIGPIPE, SIG_IGN);
    sigset_t signals = controlSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &waitForControlSignals, nullptr) == 0)
        pthread_detach(thread);
}
