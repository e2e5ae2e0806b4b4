/*
 * Sends a request to the WebDAV method that methodFor finds for it, or else serves it as a static
 * file with its entity tag. The WebDAVRequest lives for this one call. The login name is noted
 * before the authorisation is tested, and a refused login gets its answer without the method being
 * run.
 */
#include "server/webdav/WebDAVHandler.h"

#include "server/http/BuiltInHandlers.h"
#include "server/http/HTTPRequest.h"
#include "server/http/HTTPResponse.h"
#include "server/http/VHostCFG.h"
#include "server/webdav/WebDAVRequest.h"

void WebDAVHandler::serve(HTTPRequest& request, HTTPResponse& response)
{
    WebDAVRequest::Method method = WebDAVRequest::methodFor(request.methodIndex);
    if (method == nullptr) {
        // GET, HEAD and POST of a file in a WebDAV folder.
        YString tag = WebDAVRequest::entityTag(request.filePath);
        if (tag.length() > 0) response.setHeader("ETag", tag);
        StaticFileHandler::sendFile(request, response);
        return;
    }
    WebDAVRequest webdav(request, *setup.users, setup.loginFile, hostDocumentRoot(request), setup.deleteRecursive);
    webdav.setUploadPolicy(setup.uploadPolicy);
    loginUser = webdav.getUser();
    if (!webdav.isAuthorised()) {
        webdav.getLoginAnswer().carryOut(response);
        return;
    }
    (webdav.*method)();
}

const YString& WebDAVHandler::hostDocumentRoot(const HTTPRequest& request) const
{
    // The default host, and a host without a root, use the global one.
    if (request.vhost != nullptr && request.vhost != setup.defaultHost && request.vhost->documentRoot.length() > 0) {
        return request.vhost->documentRoot;
    }
    return setup.docPath;
}
