/*
 * Members are destroyed in reverse order, so m_active still exists while the YThread destructor
 * checks it.
 */
#include "ybase/thread/YRunable.h"

YRunable::YRunable() = default;

YRunable::~YRunable() = default;
