#include "ybase/system/YSystem.h"
#include "ybase/thread/YCriticalSection.h"

// The section's lock lives as long as the section object, so initialising
// and deleting have nothing to do beyond construction and destruction.
void YSystem::initMutex(YCriticalSection&) {}

void YSystem::enterMutex(YCriticalSection& section) { section.enter(); }

void YSystem::leaveMutex(YCriticalSection& section) { section.leave(); }

void YSystem::deleteMutex(YCriticalSection&) {}
