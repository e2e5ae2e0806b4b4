#pragma once

#include "ybase/text/YString.h"

// One user of a UserDB: login name, home directory and password hash.
struct User {
    YString name;
    YString homeDirectory;
    YString passwordHash;
};
