#pragma once

// Marks a class or function as part of the exported interface of the ybase
// shared library. The library is built with hidden visibility, so whatever
// the server uses by name must carry this mark (exception classes too, so
// that their type information is shared across the library boundary).
#define YBASE_API __attribute__((visibility("default")))
