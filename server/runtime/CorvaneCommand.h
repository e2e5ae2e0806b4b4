#pragma once

#include <vector>

#include "server/runtime/CommandLineOptions.h"
#include "server/runtime/Product.h"
#include "ybase/text/YString.h"

// The console program's entry: reads the options and does exactly one of
// printing the usage or version text, the administration-password dialogue,
// starting a detached copy of itself, or serving in the foreground (with
// restarts) until the run ends.
class CorvaneCommand {
public:
    static constexpr const char* PRODUCT = Product::FULL;

    // The whole program: returns the exit code.
    static int main(int argc, char* argv[]);

    // Reads the arguments in order (argv[0] matches no option). Stops at
    // "--help" and at "--version" (which prints the version text at once).
    // "--new-cvadmin-password" runs the password dialogue and ends the
    // process with its exit code. Throws YException "%s not found" for a
    // "--cfg-file-vhost" file that does not exist or is a directory,
    // "Unknown option: %s" for any other argument (the word "-autostart"
    // excepted) and "%s needs a value" for an option written without "=".
    static CommandLineOptions parseOptions(int argc, const char* const argv[]);

    static YString usageText();
    static YString versionText();

    // The argument words of the background copy: argv0, then one word per
    // option that is set (the default virtual-host file is not passed on).
    static std::vector<YString> backgroundWords(const char* argv0, const CommandLineOptions& options);
    // The command line as it is printed: the words joined by blanks, one
    // blank for each option that is not set, trimmed at both ends.
    static YString backgroundCommandLine(const char* argv0, const CommandLineOptions& options);

    // The password dialogue on the console; returns the exit code (0 or 1).
    static int runPasswordDialogue();

    // Checks the settings files as a start would (--check-config): prints
    // every problem and a summary; 0 when none is an error, else 1.
    // With summary false, prints only when there is an error.
    static int checkSettings(const CommandLineOptions& options, bool summary);

    // Prints the local certificate authority's certificate (PEM), creating
    // the authority when there is none yet (--print-ca-certificate); 0, or 1
    // with the reason on the error stream.
    static int printAuthorityCertificate();

    // Set by the console control handler; ends the foreground run.
    static bool isStopRequested();

private:
    static int startInBackground(const char* argv0, const CommandLineOptions& options);
    static int runForeground(const CommandLineOptions& options, bool autostart);
    static void onConsoleEvent(int event);
};
