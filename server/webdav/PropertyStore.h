#pragma once

#include <vector>

#include "ybase/text/YString.h"

// The dead properties of a WebDAV resource (set by PROPPATCH), kept in one
// extended attribute of the file or folder itself: they follow it through a
// rename, vanish when it is deleted, and are never part of a listing or of
// what GET or FTP deliver. A copy takes them along explicitly (copy()).
//
// The attribute holds one record per property: "<namespace>\t<name>\t<length>\n"
// followed by length bytes of the value (its XML content as stored).
class PropertyStore {
public:
    struct Property {
        YString ns;
        YString name;
        YString value;
    };

    static constexpr const char* ATTRIBUTE = "corvane.dav-properties";

    // The properties of path (none when it has no attribute or it is damaged).
    static std::vector<Property> load(const char* path);
    // Replaces the stored set (an empty set removes the attribute). 0, or the
    // system error code when the file system refused (no attributes kept,
    // value too large, no room).
    static int save(const char* path, const std::vector<Property>& properties);
    // Gives to the properties of from (best effort: a file system without
    // attributes gives none).
    static void copy(const char* from, const char* to);

    // Whether a name can be stored (no tab or line break in the namespace).
    static bool isStorable(const char* ns);
};
