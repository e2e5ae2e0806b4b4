#pragma once

#include "ybase/text/YString.h"

// The mapping of client paths onto the files of a home directory. Client
// paths are virtual: "/" is the home directory, '/' and '\' both separate
// segments, and no path ever climbs above "/".
namespace FTPPath {

// The path with empty and "." segments dropped and each ".." removing the
// segment before it (ignored at the root); always begins with '/', never
// ends with one unless it is "/".
YString normalise(const YString& path);

// The normalised virtual path of name as seen from the virtual directory
// current: name alone when it begins with '/' or '\', else current joined
// with name; current itself when name is empty.
YString virtualPath(const YString& current, const YString& name);

// home followed by virtualPath(current, name).
YString mapPath(const YString& home, const YString& current, const YString& name);

// The virtual directory above path ("/a/b" gives "/a", "/a" and "/" give "/").
YString parentOf(const YString& path);

// The name is usable as a file name part: valid UTF-8 of at most maxUnits
// UTF-16 units and without NUL bytes.
bool isUsableName(const YString& name, unsigned long maxUnits);

}  // namespace FTPPath
