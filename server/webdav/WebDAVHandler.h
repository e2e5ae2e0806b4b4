#pragma once

#include "server/http/RequestHandler.h"
#include "ybase/text/YString.h"

class UploadPolicy;
class UserDB;
class VHostCFG;

// The WebDAV methods, and GET, HEAD and POST of a file in a WebDAV folder
// (sent with its entity tag, which clients compare with the getetag property).
// The login name the client sent goes to the worker's access-log user.
class WebDAVHandler : public RequestHandler {
public:
    struct Setup {
        UserDB* users = nullptr;
        YString loginFile;      // the cvadmin password file
        YString docPath;        // the global document root
        const VHostCFG* defaultHost = nullptr;
        bool deleteRecursive = false;
        const UploadPolicy* uploadPolicy = nullptr;
    };

    // loginUser: where the accepted login name of each request is written.
    WebDAVHandler(const Setup& setup, YString& loginUser) : setup(setup), loginUser(loginUser) {}

    bool answersWithoutWaiting(const HTTPRequest&) const override { return false; }
    void serve(HTTPRequest& request, HTTPResponse& response) override;

private:
    // The document root of the selected host, whatever virtual directory the
    // request path fell into.
    const YString& hostDocumentRoot(const HTTPRequest& request) const;

    Setup setup;
    YString& loginUser;
};
