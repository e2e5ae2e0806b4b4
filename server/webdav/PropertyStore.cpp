/*
 * Turns the dead properties of a resource into one text kept in an extended attribute, and back.
 * save puts the byte length before each value and load steps over values by it, so a value may
 * hold tabs and line breaks while a namespace may not. A change rewrites the whole set, so load,
 * change and save must run without another writer in between.
 */
#include "server/webdav/PropertyStore.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ybase/io/YFileAttributes.h"

namespace {

void appendBytes(YString& out, const char* bytes, unsigned long n)
{
    out.append(reinterpret_cast<const unsigned char*>(bytes), n);
}

}  // namespace

std::vector<PropertyStore::Property> PropertyStore::load(const char* path)
{
    std::vector<Property> properties;
    YString stored;
    if (!YFileAttributes::read(path, ATTRIBUTE, stored)) return properties;
    const char* p = stored;
    const char* end = p + stored.length();
    // A record that is cut short ends the walk; those read before it are kept.
    while (p < end) {
        const char* tab1 = static_cast<const char*>(std::memchr(p, '\t', static_cast<size_t>(end - p)));
        if (tab1 == nullptr) break;
        const char* tab2 = static_cast<const char*>(std::memchr(tab1 + 1, '\t', static_cast<size_t>(end - tab1 - 1)));
        if (tab2 == nullptr) break;
        const char* newline =
            static_cast<const char*>(std::memchr(tab2 + 1, '\n', static_cast<size_t>(end - tab2 - 1)));
        if (newline == nullptr) break;
        unsigned long length = std::strtoul(tab2 + 1, nullptr, 10);
        // The length comes from stored text, so it is checked against the bytes that are left
        // before anything is copied.
        if (length > static_cast<unsigned long>(end - newline - 1)) break;
        Property property;
        appendBytes(property.ns, p, static_cast<unsigned long>(tab1 - p));
        appendBytes(property.name, tab1 + 1, static_cast<unsigned long>(tab2 - tab1 - 1));
        appendBytes(property.value, newline + 1, length);
        properties.push_back(std::move(property));
        p = newline + 1 + length;
    }
    return properties;
}

int PropertyStore::save(const char* path, const std::vector<Property>& properties)
{
    if (properties.empty()) {
        YFileAttributes::remove(path, ATTRIBUTE);
        return 0;
    }
    YString text;
    for (const Property& property : properties) {
        char length[32];
        std::snprintf(length, sizeof(length), "%lu\n", property.value.length());
        text.append(property.ns);
        text.append("\t");
        text.append(property.name);
        text.append("\t");
        text.append(length);
        text.append(property.value);
    }
    int error = 0;
    // -1 stands for a failure without a system code, since 0 means success.
    if (!YFileAttributes::write(path, ATTRIBUTE, text, text.length(), error)) return error != 0 ? error : -1;
    return 0;
}

void PropertyStore::copy(const char* from, const char* to)
{
    YString stored;
    // Without a stored set nothing is written, and to keeps the attribute it had.
    if (!YFileAttributes::read(from, ATTRIBUTE, stored)) return;
    int error = 0;
    YFileAttributes::write(to, ATTRIBUTE, stored, stored.length(), error);
}

bool PropertyStore::isStorable(const char* ns)
{
    return std::strpbrk(ns, "\t\n") == nullptr;
}
