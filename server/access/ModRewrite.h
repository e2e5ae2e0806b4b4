#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "server/access/AccessDecision.h"
#include "server/access/RewriteEngine.h"
#include "server/access/SRewriteChache.h"
#include "server/http/ResponseHeaderHook.h"
#include "ybase/containers/YHashtable.h"
#include "ybase/text/YString.h"

class HTTPRequest;
class StaticFileCache;
class HTTPResponse;

// The .htaccess state of one worker: the parsed files (cached by path and
// re-parsed when a file's write time is newer), the files of the current
// request (deepest directory first, at most ten), and the passes that apply
// them: access (deny rules, error documents, Basic authentication), rewrite,
// redirect, and, just before the head goes out, the header rules.
//
// Parse and evaluation errors are thrown as YException with the file path and
// line; the dispatcher turns them into a 500 page. Belongs to one worker
// thread; nothing in it is shared.
class ModRewrite : public ResponseHeaderHook {
public:
    static constexpr unsigned MAX_FILES = 10;

    enum Result { NOTHING = 0, ANSWERED = 1, REWRITTEN = 2, REWRITTEN_END = 3 };

    // Forgets every cached file (a configuration reload).
    void clearCache();
    // Looks at .htaccess files through cache (null: on the file system each time).
    void setFileCache(StaticFileCache* cache) { fileCache = cache; }

    // Before each request: empties the request's file list and the login and
    // environment state of the previous request.
    void startRequest();
    // The selected host's document root: a rewritten URI outside the virtual
    // directories is mapped below it.
    void setHostDocumentRoot(const YString& root) { hostDocumentRoot = root; }
    // Before each walk of the directories: empties the request's file list.
    void reset();
    // Adds the file's entry for the directory's URL path to the request's
    // list, parsing it when it is new or changed. A file that cannot be opened
    // is absent. Throws YException "Invalid UTF8 characters" and parse errors.
    void loadFile(const char* directoryUrlPath, const char* filePath);
    bool hasFiles() const { return fileCount > 0; }
    unsigned getFileCount() const { return fileCount; }

    // Access pass, rewrite pass and redirect pass; see Result.
    int evaluate(HTTPRequest& request, AccessDecision& answer);

    // Header pass: the Header rules of the request's files, deepest first.
    void applyHeaderRules(HTTPResponse& response, HTTPRequest& request) override;

    // Redirect and RedirectMatch of the request's files on path; true when a
    // redirect (or error page) was sent.
    bool redirectPass(HTTPRequest& request, const YString& path, AccessDecision& answer);

    // The user that .htaccess authentication accepted for this request.
    const YString& getAuthenticatedUser() const { return authenticatedUser; }
    void setAuthenticatedUser(const char* user) { authenticatedUser = user; }

    // Variables the E flag set during this request (they win over the
    // process-wide table for this request's scripts).
    YHashtable<YString, YString, const char*, const char*>& getRequestEnvironment() { return requestEnvironment; }

private:
    StaticFileCache* fileCache = nullptr;
    enum Decision { UNDECIDED, GRANTED, DENIED };

    int accessPass(HTTPRequest& request, AccessDecision& answer);
    Decision accessDecision(HTTPRequest& request);
    bool registerErrorDocuments(HTTPRequest& request);
    int authenticate(HTTPRequest& request, AccessDecision& answer);
    bool userFileGrants(const YString& userFile, const YString& requiredUser, bool anyUser,
                        const YString& user, const YString& password);
    // Whether a file-block start record (or its copy) matches the request's file name.
    static bool blockMatches(SRewrite& blockStart, const HTTPRequest& request);

    std::unordered_map<std::string, std::unique_ptr<SRewriteChache>> cache;
    SRewriteChache* files[MAX_FILES] = {};
    unsigned fileCount = 0;
    RewriteEngine engine;
    YString authenticatedUser;
    YString hostDocumentRoot;
    YHashtable<YString, YString, const char*, const char*> requestEnvironment;
};
