/*
 * Formats numbers into a buffer reserved by the base constructor beforehand.
 */
#include "ybase/text/YNumberString.h"

namespace
{
constexpr unsigned long NUMBER_ROOM = 128;
}


YNumberString::YNumberString(int value, const char* format) : YFormattedString(NUMBER_ROOM), m_numberType(NUMBER_INT)
{
    // The parameter hides the method of the same name, hence this->.
    this->format(format, value);
}

YNumberString::YNumberString(unsigned long value, const char* format)
    : YFormattedString(NUMBER_ROOM), m_numberType(NUMBER_ULONG)
{
    this->format(format, value);
}

YNumberString::~YNumberString() = default;
