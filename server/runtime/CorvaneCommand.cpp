/*
 * Turns the command line into one action and an exit code. main sets up the process, parseOptions
 * fills a CommandLineOptions, and a fixed chain of tests on it picks the action; the password
 * dialogue is the exception, since parseOptions runs it itself and ends the process. A background
 * start checks the settings, then launches the same program with words rebuilt from the options,
 * and that copy takes the foreground path. There one Webserver goes through start, wait and stop,
 * again for each restart, while the wait polls the stop flag set by the console handler.
 */
#include "server/runtime/CorvaneCommand.h"

#include "server/runtime/LocalCertificateAuthority.h"

#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "server/runtime/LocalCertificateAuthority.h"
#include "server/runtime/SettingsCheck.h"
#include "server/runtime/Webserver.h"
#include "server/scripts/Process.h"
#include "server/scripts/PHPEngineProcess.h"
#include "server/scripts/ProcessPool.h"
#include "ybase/except/YException.h"
#include "ybase/io/YFile.h"
#include "ybase/system/YConsole.h"
#include "ybase/system/YShell.h"
#include "ybase/system/YMemory.h"
#include "ybase/system/YSystem.h"
#include "ybase/system/YSystemInfo.h"
#include "ybase/text/YFormattedString.h"

namespace {

// The process-wide stop flag: written by the console control handler, read
// by the foreground run loop.
std::atomic<bool> g_stopRequested{false};

const unsigned long MAX_PASSWORD_LENGTH = 78;
// The message in runPasswordDialogue spells this number out as text, so change both together.
const unsigned long MIN_PASSWORD_LENGTH = 5;
// Also the longest time a stop request goes unnoticed between two polls of the waiting loops.
const unsigned long WAIT_STEP_MS = 200;
// How long a background copy is watched for an end at once (settings it
// rejects, a port in use): it gets that far within this time.
const unsigned long CHILD_WATCH_MS = 3000;
// Waiting for the password script "without limit".
const unsigned long UNLIMITED_WAIT_MS = static_cast<unsigned long>(LONG_MAX);

// hasValue tells text with a "=" from text without one; parseOptions handles the two in separate
// branches, so an option may be accepted in one form and refused in the other.
struct Argument {
    YString key;
    YString value;
    bool hasValue = false;
};

Argument splitArgument(const char* text)
{
    Argument argument;
    const YString whole(text);
    if (whole.split("=", argument.key, argument.value, true))
        argument.hasValue = true;
    else
        argument.key = whole;
    return argument;
}

// Decimal text with an optional sign; anything else is an error naming the option.
int number(const char* option, const YString& text)
{
    // strtol reports an overflow only through errno and leaves it alone on success, so it is
    // cleared first. Empty text leaves end at digits, and "12x" leaves it at the "x"; both are
    // refused. The INT_MIN and INT_MAX tests matter where long is wider than int, since the cast
    // would otherwise change the value.
    const char* digits = text;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(digits, &end, 10);
    if (end == digits || *end != '\0' || errno == ERANGE || value < INT_MIN || value > INT_MAX)
        throw YException(YFormattedString("%s: %s is not a number", option, digits));
    return static_cast<int>(value);
}

// Accepts 1 to 65535, so a parsed port is not 0, the value backgroundWords takes as "not set".
// errno is not needed here: strtol clamps an overflow to LONG_MIN or LONG_MAX, and both fail the
// range test.
unsigned port(const char* option, const YString& text)
{
    const char* digits = text;
    char* end = nullptr;
    const long value = std::strtol(digits, &end, 10);
    if (end == digits || *end != '\0' || value < 1 || value > 65535)
        throw YException(YFormattedString("%s: %s is not a port (1-65535)", option, digits));
    return static_cast<unsigned>(value);
}

// hasAutostartMark spells the same text itself; the two must stay equal, or parseOptions would
// refuse a mark that the other one recognises.
const char* const AUTOSTART_WORD = "-autostart";

// Only chooses the error text for an option written without "=". A new option that takes a value
// belongs here as well as in parseOptions; otherwise leaving out its value is reported as an
// unknown option. "--no-https" is absent because it works in both forms.
bool isValueOption(const char* key)
{
    static const char* const names[] = {"--http-host", "--host", "--http-port", "--port", "--https-host",
                                        "--https-port", "--docpath", "--loglevel", "--open-url",
                                        "--auto-finish", "--cfg-file-vhost"};
    for (const char* name : names) {
        if (std::strcmp(key, name) == 0)
            return true;
    }
    return false;
}

void print(const char* text)
{
    YConsole::write(text);
}

// Sleeps up to ms in short steps; false when the run was asked to end meanwhile.
bool sleepUnlessStopped(unsigned long ms, Webserver& webserver)
{
    // The last step is cut to the remainder: 500 ms is slept as 200, 200 and 100. With ms 0 the
    // loop is skipped and the result is true.
    for (unsigned long slept = 0; slept < ms; slept += WAIT_STEP_MS) {
        if (g_stopRequested || webserver.isFinished())
            return false;
        YSystem::sleepMs(ms - slept < WAIT_STEP_MS ? ms - slept : WAIT_STEP_MS);
    }
    return true;
}

// One pass of the foreground run: waits until the application object has
// stopped, the process was told to end, or the auto-finish is due.
void waitForEndOfPass(Webserver& webserver)
{
    for (;;) {
        if (webserver.isFinished() || g_stopRequested)
            return;
        // The sign selects the mode: above 0 is a time in seconds, 0 waits for a stop or the end
        // of the server, and below 0 ends the pass once the application is no longer active.
        const int autoFinish = webserver.getSettings().autoFinish;
        if (autoFinish > 0) {
            // The cast comes before the multiplication, which would overflow an int from 2147484
            // seconds on. The log line is written only when the full time has passed, not when a
            // stop cut it short.
            if (sleepUnlessStopped(static_cast<unsigned long>(autoFinish) * 1000, webserver))
                webserver.log(YFormattedString("Auto finish after %i seconds", autoFinish), LOG_STATUS, nullptr);
            return;
        }
        // Sleeping before the isActive() test gives a server that has just been started one step
        // of time before its activity is judged.
        YSystem::sleepMs(WAIT_STEP_MS);
        if (autoFinish < 0 && !webserver.getApplication().isActive())
            return;
    }
}

// One password line from the console without echo; false at the end of input.
bool readPassword(const char* prompt, YString& password)
{
    print(prompt);
    // Echo is switched back on before the result is looked at, so the console gets it back at the
    // end of input too. The line break is printed by hand because the user's Enter was not echoed.
    YConsole::setInputEcho(false);
    const bool read = YConsole::readLine(password, MAX_PASSWORD_LENGTH);
    YConsole::setInputEcho(true);
    if (read)
        print("\r\n");
    return read;
}

// The panel's settings folder holds the login hash: the marker "forbidden"
// keeps the web server from ever serving it, also when a copy of the program
// directory lost it.
void protectLoginFolder(const YString& directory)
{
    const YString marker = directory + "/cvadmin/cfg/forbidden";
    // An existing marker is left untouched. Failing to create one only prints a message, and
    // writePassword carries on.
    if (YSystem::existsFile(marker, false))
        return;
    try {
        YFile file;
        file.create(marker, false);
        file.close();
    } catch (const YException&) {
        print("Cannot create cvadmin/cfg/forbidden\r\n");
    }
}

// Runs the password script with php; the passwords go to its standard
// input, never onto a command line that every local user could read.
int writePassword(const YString& password, const YString& reply)
{
    YString directory;
    // The paths below are built from the current directory, which main has set to the program
    // directory before the options are parsed.
    YSystem::getCurrentDirectory(directory);
    protectLoginFolder(directory);
    const YString php = Process::findProgram("php");
    if (php.length() == 0) {
        print("Cannot execute php\r\n");
        return 1;
    }
    const YString script = directory + "/cvadmin/cfg/reset_pwd.php";
    const YString loginFile = directory + "/cvadmin/cfg/login.txt";
    // The same command in two forms, as separate words and as one quoted line; the passwords
    // appear in neither.
    const std::vector<YString> words = {php, script, loginFile};
    const YString commandLine = YFormattedString("php \"%s\" \"%s\"", static_cast<const char*>(script),
                                                 static_cast<const char*>(loginFile));
    Process process;
    try {
        process.start(words, commandLine, nullptr);
    } catch (const YException&) {
        print("Cannot execute php\r\n");
        return 1;
    }
    // The script gets two lines, the password and its repetition, each ended by a line feed.
    YString input(password);
    input += "\n";
    input += reply;
    input += "\n";
    try {
        YFile in(process.getStdInWrite(), false, false);
        in.write(input.getBuf(), input.length());
    } catch (const YException&) {
        // The script ended without reading; its exit code tells.
    }
    // Overwrites the joined plain-text copy as soon as it is sent; runPasswordDialogue does the
    // same with its own two strings.
    input.fill(0);
    // Must come before the wait: a script that reads to the end of its input would go on waiting
    // for more, and the wait below has practically no time limit.
    process.closeStdInWrite();
    try {
        process.waitFor(UNLIMITED_WAIT_MS);
    } catch (const YException&) {
        print("Cannot execute php\r\n");
        return 1;
    }
    const int status = process.getExitStatus();
    // WEXITSTATUS has a meaning only after a normal exit, so a script ended by a signal is sorted
    // out first and reported like a php that could not run.
    if (status < 0 || !WIFEXITED(status)) {
        print("Cannot execute php\r\n");
        return 1;
    }
    const int exitCode = WEXITSTATUS(status);
    if (exitCode != 0) {
        print(YFormattedString("Password could not created. cvadmin/cfg/reset_pwd.php exited with exit code %u\r\n",
                               static_cast<unsigned>(exitCode)));
        return 1;
    }
    print("CVadmin password created.\r\n");
    return 0;
}

// Works on the raw arguments because parseOptions skips the mark without storing it. The text may
// stand anywhere in an argument, and argv[0] is searched too.
bool hasAutostartMark(int argc, char* argv[])
{
    for (int i = 0; i < argc; ++i) {
        if (std::strstr(argv[i], "-autostart") != nullptr)
            return true;
    }
    return false;
}

} // namespace

bool CorvaneCommand::isStopRequested()
{
    return g_stopRequested;
}

void CorvaneCommand::onConsoleEvent(int event)
{
    // Reload and log reopening return early and leave the stop flag alone, so these two events do
    // not end the foreground loop.
    if (event == YConsole::EVENT_RELOAD) {
        Corvane::requestReload();
        return;
    }
    if (event == YConsole::EVENT_REOPEN_LOGS) {
        Corvane::noteLogsReopened();
        return;
    }
    // Ctrl+C and the shut-down end the run.
    g_stopRequested = true;
    // The flag is raised before the pools are told to kill, so code that notices a lost process
    // already finds isStopRequested() true.
    ProcessPool::getInstance().killAll();
    ProcessPool::getEngineInstance().killAll();
}

YString CorvaneCommand::usageText()
{
    static const char* const lines[] = {
        "Usage: corvane_cmd",
        "",
        "--version",
        "--hide-window",
        "--http-host=<host>",
        "--http-port=<port>",
        "--https-host=<host>",
        "--https-port=<port>",
        "--no-https|Disable HTTPS",
        "--docpath=<document path>",
        "--cfg-file-vhost=<own cfg/vhost.txt>",
        "--with-dns-server",
        "--loglevel=<0..3>",
        "--new-cvadmin-password",
        "--check-config|Check the settings files and end",
        "--print-ca-certificate|Print the local certificate authority (cfg/ssl/ca.crt) and end",
        "--open-url=<url>",
        "--auto-finish=<finishcode>",
        "",
        "<finishcode>: 0=run infinite, x=x seconds, -x=x requests",
        "",
        "<loglevel>: 0=only errors, 1=default, 2=notice, 3=http headers",
        "",
        "Example:",
        "Start webserver on port 81, open url, finish after 1 request.",
        "corvane_cmd --http-port=81 --open-url=http://localhost:81/myscript.php --auto-finish=-1",
        "",
        "Note: Default configuration in cfg/ directory is used.",
    };
    YString text;
    for (const char* line : lines) {
        // The break goes in front of each line but the first, so the text ends without one.
        // Comparing the pointer with lines[0] finds the first line without a counter.
        if (text.length() > 0 || line != lines[0])
            text += "\r\n";
        text += line;
    }
    return text;
}

YString CorvaneCommand::versionText()
{
    // The date and time are those of compiling this source file; a build that does not recompile
    // it keeps the old ones.
    YString text(PRODUCT);
    text += "\r\nBuild Date: " __DATE__ " " __TIME__ "\r\n";
    return text;
}

CommandLineOptions CorvaneCommand::parseOptions(int argc, const char* const argv[])
{
    // Fields start with the defaults of CommandLineOptions and are overwritten in argument order,
    // so the later of two equal options wins: "--http-port=81 --port=82" gives 82.
    CommandLineOptions options;
    for (int i = 0; i < argc; ++i) {
        const Argument arg = splitArgument(argv[i]);
        // Points into arg, so it is valid only within this turn of the loop.
        const char* key = arg.key;
        if (!arg.hasValue) {
            if (std::strcmp(key, "--help") == 0) {
                options.helpRequested = true;
                break;
            }
            if (std::strcmp(key, "--version") == 0) {
                print(versionText());
                options.versionRequested = true;
                break;
            }
            if (i == 0 || std::strstr(key, AUTOSTART_WORD) != nullptr)
                continue;  // the program path; the autostart mark of the application object
            if (std::strcmp(key, "--hide-window") == 0)
                options.backgroundRequested = true;
            else if (std::strcmp(key, "--check-config") == 0)
                options.checkConfigRequested = true;
            else if (std::strcmp(key, "--print-ca-certificate") == 0)
                options.printCARequested = true;
            else if (std::strcmp(key, "--no-https") == 0)
                options.noHTTPS = options.noHTTPSPresent = true;
            else if (std::strcmp(key, "--with-dns-server") == 0)
                options.withDNSServer = true;
            else if (std::strcmp(key, "--new-cvadmin-password") == 0) {
                // Runs at once, so arguments after it are not read. The process ends here without
                // returning to main, which is why YSystem::shutdown() is called first.
                const int code = runPasswordDialogue();
                YSystem::shutdown();
                std::exit(code);
            } else if (isValueOption(key))
                throw YException(YFormattedString("%s needs a value: %s=...", key, key));
            else
                throw YException(YFormattedString("Unknown option: %s (corvane_cmd --help lists them)", key));
            continue;
        }
        // A program path containing "=", such as "/opt/a=b/corvane_cmd", is split like an option
        // and arrives here; without this test it would be reported as unknown.
        if (i == 0)
            continue;
        const YString& value = arg.value;
        if (std::strcmp(key, "--http-host") == 0 || std::strcmp(key, "--host") == 0)
            options.httpHost = value;
        else if (std::strcmp(key, "--http-port") == 0 || std::strcmp(key, "--port") == 0)
            options.httpPort = port(key, value);
        else if (std::strcmp(key, "--https-host") == 0)
            options.httpsHost = value;
        else if (std::strcmp(key, "--https-port") == 0)
            options.httpsPort = port(key, value);
        else if (std::strcmp(key, "--no-https") == 0) {
            // "--no-https=true" sets the option and other text clears it; noHTTPSPresent records
            // that it was given, whichever value it has.
            options.noHTTPS = value.equals("true");
            options.noHTTPSPresent = true;
        } else if (std::strcmp(key, "--docpath") == 0)
            options.docPath = value;
        else if (std::strcmp(key, "--loglevel") == 0)
            options.logLevel = number(key, value);
        else if (std::strcmp(key, "--open-url") == 0)
            options.startURL = value;
        else if (std::strcmp(key, "--auto-finish") == 0)
            options.autoFinish = number(key, value);
        else if (std::strcmp(key, "--cfg-file-vhost") == 0) {
            // Checked while parsing, so a wrong path fails before anything starts. A relative path
            // counts from the program directory, where main has moved by now.
            if (!YSystem::existsFile(value, false))
                throw YException(YFormattedString("%s not found", static_cast<const char*>(value)));
            options.vhostFile = value;
        } else
            throw YException(YFormattedString("Unknown option: %s (corvane_cmd --help lists them)", key));
    }
    return options;
}

std::vector<YString> CorvaneCommand::backgroundWords(const char* argv0, const CommandLineOptions& options)
{
    std::vector<YString> words;
    // "--hide-window" is deliberately not among the words: with it the copy would start another
    // copy instead of serving. A new option that the copy needs must be added here and in
    // backgroundCommandLine.
    words.emplace_back(argv0);
    auto add = [&](bool set, const YString& word) {
        if (set)
            words.push_back(word);
    };
    add(options.httpHost.length() > 0,
        YString("--http-host=") + options.httpHost);
    add(options.httpPort != 0, YFormattedString("--http-port=%u", options.httpPort));
    add(options.docPath.length() > 0, YString("--docpath=") + options.docPath);
    add(options.httpsHost.length() > 0, YString("--https-host=") + options.httpsHost);
    add(options.httpsPort != 0, YFormattedString("--https-port=%u", options.httpsPort));
    add(options.noHTTPS, YString("--no-https"));
    add(options.startURL.length() > 0, YString("--open-url=") + options.startURL);
    // 0 means running without limit, which is what the copy does without the option, so it is left
    // out.
    add(options.autoFinish != 0, YFormattedString("--auto-finish=%i", options.autoFinish));
    // The default is left to the copy: passing it would make a copy whose
    // cfg/vhost.txt does not exist end at once with "not found".
    add(options.vhostFile.length() > 0 && !options.vhostFile.equals(CommandLineOptions().vhostFile),
        YString("--cfg-file-vhost=") + options.vhostFile);
    add(options.logLevel != CommandLineOptions::DEFAULT_LOG_LEVEL, YFormattedString("--loglevel=%i", options.logLevel));
    add(options.withDNSServer, YString("--with-dns-server"));
    return words;
}

YString CorvaneCommand::backgroundCommandLine(const char* argv0, const CommandLineOptions& options)
{
    // Twelve fields joined by blanks; an unset option leaves an empty field.
    const YString fields[] = {
        YString(argv0),
        options.httpHost.length() > 0 ? YString("--http-host=") + options.httpHost : YString(),
        options.httpPort != 0 ? YString(YFormattedString("--http-port=%u", options.httpPort)) : YString(),
        options.docPath.length() > 0 ? YString("--docpath=") + options.docPath : YString(),
        options.httpsHost.length() > 0 ? YString("--https-host=") + options.httpsHost : YString(),
        options.httpsPort != 0 ? YString(YFormattedString("--https-port=%u", options.httpsPort)) : YString(),
        options.noHTTPS ? YString("--no-https") : YString(),
        options.startURL.length() > 0 ? YString("--open-url=") + options.startURL : YString(),
        options.autoFinish != 0 ? YString(YFormattedString("--auto-finish=%i", options.autoFinish)) : YString(),
        options.vhostFile.length() > 0 ? YString("--cfg-file-vhost=") + options.vhostFile : YString(),
        options.logLevel != CommandLineOptions::DEFAULT_LOG_LEVEL
            ? YString(YFormattedString("--loglevel=%i", options.logLevel))
            : YString(),
        options.withDNSServer ? YString("--with-dns-server") : YString(),
    };
    // For display only: nothing is quoted, and the copy is started from backgroundWords. An unset
    // option in the middle shows as an extra blank, so with just a port set, two blanks stand
    // between argv0 and "--http-port=81". Blanks left by unset options at the end are trimmed.
    YString line;
    for (const YString& field : fields) {
        if (&field != &fields[0])
            line += " ";
        line += field;
    }
    line.trim(' ');
    return line;
}

int CorvaneCommand::startInBackground(const char* argv0, const CommandLineOptions& options)
{
    print("Start corvane_cmd in background and hide window.\r\n");
    print(backgroundCommandLine(argv0, options) + "\r\n");
    const std::vector<YString> words = backgroundWords(argv0, options);
    // Holds pointers into the strings of words, which must stay unchanged until startDetached has
    // returned. The closing nullptr marks the end of the array.
    std::vector<const char*> argv;
    for (const YString& word : words)
        argv.push_back(word);
    argv.push_back(nullptr);
    // The copy has no console: what would stop it is told here, before it starts.
    if (checkSettings(options, false) != 0)
        return 1;
    // The program file comes from the system information, not from argv0, which may be a bare name
    // or a relative path and serves only as the copy's first word.
    const long pid = YShell::startDetached(YSystem::getSystemInfo().getProgramFilename(), argv.data());
    if (pid <= 0) {
        print("Cannot create process.\r\n");
        return 1;
    }
    int exitCode = 0;
    // An end within the watch time counts as a failure whatever the exit code, so 0 from the copy
    // still gives 1 here.
    if (YShell::endsWithin(pid, CHILD_WATCH_MS, exitCode)) {
        print(YFormattedString("Process %u ended at once with exit code %i; the cause is in log/error.log.\r\n",
                               static_cast<unsigned>(pid), exitCode));
        return 1;
    }
    print(YFormattedString("Process %u was created.\r\n", static_cast<unsigned>(pid)));
    return 0;
}

int CorvaneCommand::checkSettings(const CommandLineOptions& options, bool summary)
{
    ServerCFG settings;
    std::vector<SettingsProblem> problems;
    const bool fine = Webserver::checkSettings(options, settings, problems);
    // Warnings are what remains of the total: three problems with one error give "1 error(s), 2
    // warning(s)".
    unsigned errors = 0;
    for (const SettingsProblem& problem : problems) {
        errors += problem.error ? 1 : 0;
        YString line(problem.error ? "Error: " : "Warning: ");
        line += problem.text;
        line += "\n";
        YConsole::write(line, problem.error);
    }
    if (summary || !fine)
        print(YFormattedString("Settings checked: %u error(s), %u warning(s)\n", errors,
                               static_cast<unsigned>(problems.size()) - errors));
    return fine ? 0 : 1;
}

int CorvaneCommand::printAuthorityCertificate()
{
    YString error;
    // Has to come first: certificatePem() returns empty text until ensure() has loaded or created
    // the authority. Without a control object the creation is not logged.
    if (!LocalCertificateAuthority::ensure(nullptr, nullptr, error)) {
        YConsole::write(error + "\n", true);
        return 1;
    }
    print(LocalCertificateAuthority::certificatePem());
    return 0;
}

int CorvaneCommand::runPasswordDialogue()
{
    // A password that is too short or not repeated correctly starts again at the first prompt. The
    // end of input returns 1 at either prompt, so redirected input cannot keep the loop going.
    for (;;) {
        YString password;
        if (!readPassword("Enter password: ", password))
            return 1;
        if (password.length() < MIN_PASSWORD_LENGTH) {
            print("Password need min. 5 characters.\r\n");
            continue;
        }
        YString reply;
        if (!readPassword("Reply password: ", reply))
            return 1;
        if (!password.equals(reply)) {
            print("Passwords not equal.\r\n");
            continue;
        }
        const int code = writePassword(password, reply);
        password.fill(0);
        reply.fill(0);
        return code;
    }
}

int CorvaneCommand::runForeground(const CommandLineOptions& options, bool autostart)
{
    // Declared outside the try block so that the handler can still log through it, and kept across
    // restarts, so each pass uses the same object.
    Webserver webserver;
    webserver.getApplication().setAutostart(autostart);
    ProcessPool::getInstance().createJob();
    try {
        // The body runs at least once, and a restart starts again with the same options. A stop
        // request outranks a pending restart; without that test a restart asked for just before
        // Ctrl+C would bring the server up again.
        do {
            webserver.start(options);
            waitForEndOfPass(webserver);
            webserver.stopServer();
        } while (webserver.isRestartRequested() && !g_stopRequested);
    } catch (const YException& e) {
        webserver.logException(e, &webserver.getApplication().getConnectionInfo());
        return 1;
    }
    // A run that ended on an error (a port in use...) is a failure for
    // whoever started it; the cause is in the log.
    return webserver.getApplication().hasFailed() ? 1 : 0;
}

int CorvaneCommand::main(int argc, char* argv[])
{
    // An engine process of the server's PHPBuildIn pool: nothing of the
    // server's own start-up applies to it.
    if (argc == 3 && std::strcmp(argv[1], PHP_ENGINE_OPTION) == 0)
        return runPHPEngineProcess(argv[2]);
    int exitCode = 0;
    // Dozens of worker threads on a few processors: a pool each would
    // spread blocks over many cold pools.
    YMemory::limitPoolsToProcessors();
    try {
        YSystem::startup(PRODUCT);
        // Every relative path of the server (cfg/, log/, the control files)
        // is relative to the program directory.
        YSystem::setCurrentDirectory(YSystem::getSystemInfo().getProgramDirectory());
        // Installed before the options are read, so a stop that arrives during start-up is kept in
        // the flag and ends the first pass at its first check.
        YConsole::installControlHandler(&CorvaneCommand::onConsoleEvent);

        const CommandLineOptions options = parseOptions(argc, argv);
        // The order of the tests is the precedence: with both "--check-config" and "--hide-window"
        // given, the settings are checked and no copy is started.
        if (options.versionRequested) {
            // Already printed.
        } else if (options.helpRequested) {
            print(usageText());
        } else if (options.checkConfigRequested) {
            exitCode = checkSettings(options, true);
        } else if (options.printCARequested) {
            exitCode = printAuthorityCertificate();
        } else if (options.backgroundRequested) {
            exitCode = startInBackground(argc > 0 ? argv[0] : "corvane_cmd", options);
        } else {
            exitCode = runForeground(options, hasAutostartMark(argc, argv));
        }
    } catch (const YException& e) {
        // Errors thrown by parseOptions, such as an unknown option or a bad number, end here as a
        // message and exit code 1; the shutdown below still runs.
        YSystem::showMessage(nullptr, e.describe(), "Error", true);
        exitCode = 1;
    }
    YSystem::shutdown();
    return exitCode;
}
