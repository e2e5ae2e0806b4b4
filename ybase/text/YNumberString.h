#pragma once

#include "ybase/YBaseApi.h"
#include "ybase/text/YFormattedString.h"

// A formatted number: starts with room for 128 bytes and formats the value
// with the given printf format. Remembers whether it came from a signed int
// or an unsigned long.
class YBASE_API YNumberString : public YFormattedString
{
public:
    enum NumberType
    {
        NUMBER_INT = 1,
        NUMBER_ULONG = 3
    };

    YNumberString(int value, const char* format);
    YNumberString(unsigned long value, const char* format);
    YNumberString(const YNumberString& other) = default;
    YNumberString& operator=(const YNumberString& other) = default;
    ~YNumberString() override;

    NumberType getNumberType() const { return m_numberType; }

private:
    NumberType m_numberType;
};
