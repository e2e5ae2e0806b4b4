/*
 * Gives a test its own directory tree under /tmp and steps into it, so relative paths such as
 * cfg/init.txt lead there. The destructor steps back and deletes the tree. The current directory
 * belongs to the whole process, so two of these objects must not overlap on different threads.
 */
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

// A fresh temporary directory made the current one for the life of the
// object (the server finds cfg/ and log/ relative to the current directory).
class RuntimeTestDirectory {
public:
    RuntimeTestDirectory()
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/corvane-runtime-XXXXXX";
        path = mkdtemp(pattern);
        previous = std::filesystem::current_path();
        std::filesystem::current_path(path);
        std::filesystem::create_directories(path / "cfg" / "ssl" / "key");
        std::filesystem::create_directories(path / "log");
    }
    ~RuntimeTestDirectory()
    {
        // Leaves the directory before deleting it. The error_code overload keeps a failed removal
        // from throwing out of the destructor.
        std::filesystem::current_path(previous);
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    // A copy would step back and delete the directory while the other object still uses it.
    RuntimeTestDirectory(const RuntimeTestDirectory&) = delete;
    RuntimeTestDirectory& operator=(const RuntimeTestDirectory&) = delete;

    // Replaces an existing file and creates missing parent directories. Binary mode keeps line
    // ends exactly as the test wrote them.
    void write(const std::string& relative, const std::string& content) const
    {
        std::filesystem::create_directories((path / relative).parent_path());
        std::ofstream out(path / relative, std::ios::binary);
        out << content;
    }
    // A missing file reads as an empty string; exists tells the two apart.
    std::string read(const std::string& relative) const
    {
        std::ifstream in(path / relative, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    bool exists(const std::string& relative) const { return std::filesystem::exists(path / relative); }

    std::filesystem::path path;

private:
    std::filesystem::path previous;
};
