/*
 * Defines the single global record that YSystem::startup fills in.
 */
#include "ybase/system/YSystemInfo.h"

YSystemInfo g_systemInfo;
