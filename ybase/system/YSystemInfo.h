#pragma once

#include "ybase/YBaseApi.h"
#include "ybase/text/YString.h"
#include "ybase/time/YTimeZone.h"

// Facts about the running program, filled once by YSystem::startup and
// read-only afterwards (so reading it needs no lock). Before startup the texts
// are empty and the zone is empty (bias 0, no daylight time).
class YBASE_API YSystemInfo
{
public:
    YSystemInfo() = default;
    YSystemInfo(const YSystemInfo&) = delete;
    YSystemInfo& operator=(const YSystemInfo&) = delete;

    // The text given to YSystem::startup.
    const YString& getProgramName() const { return m_programName; }
    // The folder of the running executable, without a trailing '/'.
    const YString& getProgramDirectory() const { return m_programDirectory; }
    // The full path of the running executable.
    const YString& getProgramFilename() const { return m_programFilename; }
    // Set by a windowed start-up only; empty for the console program.
    const YString& getCommandLine() const { return m_commandLine; }
    const YTimeZone& getLocalTimeZone() const { return m_localTimeZone; }

private:
    friend class YSystem;

    YString m_programName;
    YString m_programDirectory;
    YString m_programFilename;
    YString m_commandLine;
    YTimeZone m_localTimeZone;
};

// The one global record, also reachable through YSystem::getSystemInfo().
extern YBASE_API YSystemInfo g_systemInfo;
