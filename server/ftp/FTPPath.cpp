/*
 * Works on path text alone and never asks the file system, so links are not resolved here.
 * mapPath() relies on virtualPath(), and that on normalise(), so each ".." is settled within the
 * virtual path before home is put in front.
 */
#include "server/ftp/FTPPath.h"

#include <cstring>
#include <vector>

#include "ybase/text/YUtf8.h"

namespace FTPPath {

namespace {

bool isSeparator(int ch)
{
    return ch == '/' || ch == '\\';
}

}  // namespace

YString normalise(const YString& path)
{
    // Segments are collected as ranges of path; ".." drops the last one.
    struct Segment {
        unsigned long start;
        unsigned long length;
    };
    const unsigned long length = path.length();
    const char* text = path;
    std::vector<Segment> segments;
    unsigned long position = 0;
    while (position < length) {
        while (position < length && isSeparator(text[position]))
            ++position;
        const unsigned long start = position;
        while (position < length && !isSeparator(text[position]))
            ++position;
        const unsigned long segmentLength = position - start;
        // The length is 0 only at the end of the text, after trailing separators or for an empty
        // path.
        if (segmentLength == 0 || (segmentLength == 1 && text[start] == '.'))
            continue;
        if (segmentLength == 2 && text[start] == '.' && text[start + 1] == '.') {
            // At the root there is nothing to drop: "/a/../../b" becomes "/b".
            if (!segments.empty())
                segments.pop_back();
            continue;
        }
        segments.push_back(Segment{start, segmentLength});
    }
    YString result;
    for (const Segment& segment : segments) {
        result.append("/");
        result.append(reinterpret_cast<const unsigned char*>(text) + segment.start, segment.length);
    }
    if (result.length() == 0)
        result = "/";
    return result;
}

YString virtualPath(const YString& current, const YString& name)
{
    if (name.length() > 0 && isSeparator(name.charAt(0)))
        return normalise(name);
    YString joined(current);
    if (name.length() > 0) {
        joined.append("/");
        joined.append(name);
    }
    return normalise(joined);
}

YString mapPath(const YString& home, const YString& current, const YString& name)
{
    YString local(home);
    // The virtual path brings its own leading slash, so "/srv/" and "/a" give "/srv/a". A home of
    // "/" keeps its only character.
    while (local.length() > 1 && local.charAt(local.length() - 1) == '/')
        local.truncate(local.length() - 1);
    // An empty home is the current directory, never the file system's root.
    if (local.length() == 0)
        local = ".";
    const YString path = virtualPath(current, name);
    if (local.equals("/"))
        return path;
    // The virtual root is home itself, without a slash at its end.
    if (!path.equals("/"))
        local.append(path);
    return local;
}

YString parentOf(const YString& path)
{
    const long slash = path.lastIndexOf('/');
    // Covers "/a" and "/". The path is expected in normalised form: "/a/b/" would give "/a/b".
    if (slash <= 0)
        return YString("/");
    YString parent;
    path.substring(0, static_cast<unsigned long>(slash), parent);
    return parent;
}

bool isUsableName(const YString& name, unsigned long maxUnits)
{
    // Searches the counted length, since a C string function would stop at the very NUL looked
    // for.
    if (std::memchr(name.getBuf(), 0, name.length()) != nullptr)
        return false;
    const long units = YUtf8::utf16Length(name.getBuf(), name.length());
    // A negative count means invalid UTF-8 and is tested before the cast, which would make it a
    // huge number.
    return units >= 0 && static_cast<unsigned long>(units) <= maxUnits;
}

}  // namespace FTPPath
