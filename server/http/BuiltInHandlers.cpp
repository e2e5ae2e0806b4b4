/*
 * Answers requests for plain files, folder listings and OPTIONS by writing straight to the
 * response. An event loop asks answersWithoutWaiting first and leaves the request to a worker when
 * the answer is false. The file cache serves only that question here; it may be null.
 */
#include "server/http/BuiltInHandlers.h"

#include "server/http/DirectoryIndex.h"
#include "server/http/HTTPRequest.h"
#include "server/http/HTTPResponse.h"
#include "server/http/HTTPStatus.h"
#include "server/http/StaticFileCache.h"
#include "ybase/io/YFileLook.h"

namespace {

const char ALLOW_LINE[] = "Allow: GET,HEAD,POST,OPTIONS,PROPFIND,PROPPATCH,MKCOL,PUT,DELETE,MOVE,COPY,LOCK,UNLOCK";
const char DAV_LINE[] = "DAV: 1, 2";

}  // namespace

bool StaticFileHandler::answersWithoutWaiting(const HTTPRequest& request) const
{
    // A missing file is a 404 page, which never waits either.
    uint64_t size = fileCache != nullptr ? fileCache->lookup(request.filePath, false)->size
                                         : YFileLook::of(request.filePath).size;
    // The limit itself still counts as small: 65536 bytes are sent inline, 65537 are not.
    return size <= MAX_INLINE_FILE;
}

void StaticFileHandler::sendFile(HTTPRequest& request, HTTPResponse& response)
{
    ByteRange range = ByteRange::parse(request.getHeader("RANGE"));
    const char* condition = request.getHeader("IF-MODIFIED-SINCE");
    // Only one condition is passed on, so If-Range counts only when If-Modified-Since is missing
    // or empty.
    if (*condition == 0) condition = request.getHeader("IF-RANGE");
    response.sendFile(request.filePath, request.mimeType, request.methodIndex == HTTPRequest::METHOD_HEAD, condition,
                      range);
}

void DirectoryListingHandler::serve(HTTPRequest& request, HTTPResponse& response)
{
    DirectoryIndex::sendDirectoryIndex(request, response);
}

void OptionsHandler::serve(HTTPRequest&, HTTPResponse& response)
{
    response.setStatus(HTTPStatus::OK);
    response.addHeaderLine(ALLOW_LINE);
    // WebDAV class 2 (with locks): clients look for it before they mount
    // read-write.
    response.addHeaderLine(DAV_LINE);
    response.addHeaderLine("MS-Author-Via: DAV");
    response.sendHeaders();
}
