#pragma once

#include "ybase/except/YException.h"

// A URL that cannot be used: an unknown protocol. Class name
// "MalformedURLException"; system error code 0.
class MalformedURLException : public YException {
public:
    MalformedURLException(const char* message, int id);
    MalformedURLException(const MalformedURLException& other);
};
