// The download paths of the local API. Loop thread only; every answer's
// status tells the outcome, the two lists are XML.

#include "HTTPConnection.h"

#include "File.h"
#include "Path.h"
#include "Settings.h"
#include "SimpleXML.h"
#include "TTHValue.h"
#include "downloads/DownloadFolder.h"
#include "downloads/DownloadInfo.h"
#include "downloads/DownloadManager.h"
#include "share/ShareManager.h"
#include "virtualfile/VirtualFileManager.h"

namespace {

const char* const ALL = "all";

enum class TTHParam { MISSING_OR_BAD, ALL, ONE };

// The xt of the single-download paths: "all" where the path takes it, or a
// magnet TTH.
TTHParam tthParam(const HTTPParser::HTTPCommand* command, bool acceptAll, TTHValue& tth) {
    auto xt = command->getVars.find("xt");
    if (xt == command->getVars.end())
        return TTHParam::MISSING_OR_BAD;
    if (acceptAll && xt->second == ALL)
        return TTHParam::ALL;
    return HTTPConnection::magnetTTH(xt->second, tth) ? TTHParam::ONE : TTHParam::MISSING_OR_BAD;
}

// A completed entry whose file is still where it was finished.
bool completedFileExists(const DownloadInfo& info) {
    Path path(info.getPath().internalPath(), Path::TYPE_DIR);
    path.appendFileName(info.getName());
    return File::exists(path.nativePath());
}

} // namespace

// A size no file in the download folder can have (larger than the whole
// file system) could never be written: the download is refused before
// anything is queued. The folder is only looked at here, never written:
// on a disk that hangs the loop would hang with it. A size past the file
// system's largest file, or a folder that cannot be made or written, puts
// the download in error once its data file's opening comes back.
bool HTTPConnection::fitsDownloadFolder(uint64_t size) {
    const Path folder(Settings::instance()->get(Settings::DOWNLOAD_DIRECTORY), Path::TYPE_DIR);
    return DownloadFolder::fits(folder.nativePath(), size) != DownloadFolder::Fit::TOO_LARGE;
}

void HTTPConnection::DownloadList(HTTPParser::HTTPCommand*, HTTPRequest* request) {
    request->statusCode = StatusCode::OK_200;
    setXMLBody(request, DownloadManager::instance()->GetDownloadListXML());
}

void HTTPConnection::DownloadCompletedList(HTTPParser::HTTPCommand*, HTTPRequest* request) {
    request->statusCode = StatusCode::OK_200;
    setXMLBody(request, DownloadManager::instance()->GetCompletedDownloadList());
}

// 409 tells the page it has the file already (shared, queued, or finished
// and still on disk).
void HTTPConnection::DownloadAdd(HTTPParser::HTTPCommand* command, HTTPRequest* request) {
    TTHValue tth;
    std::string name;
    uint64_t size = 0;
    if (!_validMagnetParams(command->getVars, tth, name, size) || size == 0) {
        request->statusCode = StatusCode::BAD_REQUEST_400;
        return;
    }
    if (_VirtualFileHandle* shared = ShareManager::instance()->getFileHandle(tth)) {
        VirtualFileManager::instance()->Close(shared);
        request->statusCode = StatusCode::CONFLICT_409;
        return;
    }
    DownloadManager* downloads = DownloadManager::instance();
    // Queued, or finished and held in the list (its folder away, say):
    // fetched again it would lie beside the file once that is back.
    if (downloads->listsRow(tth)) {
        request->statusCode = StatusCode::CONFLICT_409;
        return;
    }
    if (const DownloadInfo* done = downloads->getCompletedDownload(tth)) {
        if (completedFileExists(*done)) {
            request->statusCode = StatusCode::CONFLICT_409;
            return;
        }
        downloads->delCompletedDownload(tth);
    }
    if (!fitsDownloadFolder(size)) {
        request->statusCode = StatusCode::BAD_REQUEST_400;
        return;
    }
    std::string error;
    if (downloads->addDownload(tth, size, name, Download::PRIORITY_NORMAL, error)) {
        request->statusCode = StatusCode::OK_200;
        return;
    }
    if (error.empty()) {
        // Complete already: the file is open as a complete one.
        request->statusCode = StatusCode::CONFLICT_409;
        return;
    }
    // Not a file the page has: the download could not be made (a download
    // folder that cannot be written, for one). The answer says why.
    request->statusCode = StatusCode::INTERNAL_ERROR_500;
    SimpleXML xml;
    xml.addTag("Error", error);
    setXMLBody(request, xml);
}

void HTTPConnection::DownloadDel(HTTPParser::HTTPCommand* command, HTTPRequest* request) {
    TTHValue tth;
    if (tthParam(command, false, tth) != TTHParam::ONE) {
        request->statusCode = StatusCode::BAD_REQUEST_400;
        return;
    }
    // Every row of the list answers: a queued download, or a finished file
    // held there.
    request->statusCode =
        DownloadManager::instance()->delDownload(tth) ? StatusCode::OK_200 : StatusCode::NOT_FOUND_404;
}

void HTTPConnection::DownloadPause(HTTPParser::HTTPCommand* command, HTTPRequest* request) {
    TTHValue tth;
    DownloadManager* downloads = DownloadManager::instance();
    switch (tthParam(command, true, tth)) {
    case TTHParam::MISSING_OR_BAD:
        request->statusCode = StatusCode::BAD_REQUEST_400;
        return;
    case TTHParam::ALL:
        downloads->DownloadPauseAll();
        request->statusCode = StatusCode::OK_200;
        return;
    case TTHParam::ONE:
        break;
    }
    if (!downloads->listsRow(tth)) {
        request->statusCode = StatusCode::NOT_FOUND_404;
        return;
    }
    // Refused for a download at "high", such as one being played.
    request->statusCode =
        downloads->DownloadPause(tth) ? StatusCode::OK_200 : StatusCode::FORBIDDEN_403;
}

void HTTPConnection::DownloadContinue(HTTPParser::HTTPCommand* command, HTTPRequest* request) {
    TTHValue tth;
    DownloadManager* downloads = DownloadManager::instance();
    switch (tthParam(command, true, tth)) {
    case TTHParam::MISSING_OR_BAD:
        request->statusCode = StatusCode::BAD_REQUEST_400;
        return;
    case TTHParam::ALL:
        downloads->DownloadContinueAll();
        request->statusCode = StatusCode::OK_200;
        return;
    case TTHParam::ONE:
        break;
    }
    request->statusCode =
        downloads->DownloadContinue(tth) ? StatusCode::OK_200 : StatusCode::NOT_FOUND_404;
}

// The entry goes; the file stays on disk, and noted until "share.xml"
// holds it (DownloadManager::delCompletedDownload).
void HTTPConnection::DownloadCompletedDel(HTTPParser::HTTPCommand* command, HTTPRequest* request) {
    TTHValue tth;
    if (tthParam(command, false, tth) != TTHParam::ONE) {
        request->statusCode = StatusCode::BAD_REQUEST_400;
        return;
    }
    DownloadManager* downloads = DownloadManager::instance();
    if (!downloads->getCompletedDownload(tth)) {
        request->statusCode = StatusCode::NOT_FOUND_404;
        return;
    }
    downloads->delCompletedDownload(tth);
    request->statusCode = StatusCode::OK_200;
}
