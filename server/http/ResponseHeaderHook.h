#pragma once

class HTTPRequest;
class HTTPResponse;

// Changes the headers of an answer just before its head goes out (the
// .htaccess Header rules); set on a response by whoever owns the rules.
class ResponseHeaderHook {
public:
    virtual ~ResponseHeaderHook() = default;
    virtual void applyHeaderRules(HTTPResponse& response, HTTPRequest& request) = 0;
};
