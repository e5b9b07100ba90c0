// The local API's view of the local file system and of the shared roots:
// "/filesystem", "/share", "/share/list", "/share/add" and "/share/del".
// These list and share local paths by design; like every path they are
// reached only with the access token (the dispatcher checks it first).
// Loop thread only; the share manager takes its own lock.

#include "HTTPConnection.h"

#include <map>
#include <string>
#include <vector>

#include "File.h"
#include "FileException.h"
#include "Path.h"
#include "SimpleXML.h"
#include "TTHValue.h"
#include "clients/http/ApiPath.h"
#include "share/ShareItem.h"
#include "share/ShareManager.h"

namespace {

typedef std::map<std::string, std::string> QueryVars;

std::string variableOrEmpty(const QueryVars& vars, const char* name) {
    auto found = vars.find(name);
    return found == vars.end() ? std::string() : found->second;
}

const char* entryTag(const Path& entry) {
    switch (entry.type()) {
    case Path::TYPE_DIR:
        return "Dir";
    case Path::TYPE_MOUNT_POINT:
        return "MountPoint";
    default:
        return "File";
    }
}

// The item "/share/add" names, in the normal form the share keeps: a
// folder when one is there, else a file. The checks run on that form too,
// so a relative text is not looked up from the engine's working folder.
Path itemToShare(const std::string& text) {
    const Path asFile(text, Path::TYPE_FILE);
    const std::string onDisk = asFile.empty() ? std::string("/") : asFile.nativePath();
    if (File::isDirectory(onDisk))
        return Path(text, Path::TYPE_DIR);
    return asFile;
}

// Throws FileException when the item cannot be read; a share of it would
// only ever stay empty.
void checkReadable(const Path& item) {
    if (item.type() == Path::TYPE_FILE)
        File(item.nativePath(), File::READ, File::OPEN);
    else
        File::findFiles(item, "*");
}

} // namespace

void HTTPConnection::Filesystem(HTTPParser::HTTPCommand* command, HTTPRequest* request) {
    const Path folder(variableOrEmpty(command->getVars, "path"), Path::TYPE_DIR);
    ShareManager::Error error = ShareManager::ERROR_NONE;
    const std::vector<Path> entries = ShareManager::instance()->GetListOfFiles(folder, error);
    if (error != ShareManager::ERROR_NONE) {
        request->statusCode = StatusCode::NOT_FOUND_404;
        return;
    }
    SimpleXML xml;
    xml.addTag("Location");
    xml.addChildAttrib("path", folder.internalPath());
    xml.stepIn();
    for (const Path& entry : entries) {
        xml.addTag(entryTag(entry), entry.baseName(true));
        if (entry.type() == Path::TYPE_FILE)
            xml.addChildAttrib("size", File::getSize(entry.nativePath()));
    }
    xml.stepOut();
    request->statusCode = StatusCode::OK_200;
    setXMLBody(request, xml);
}

void HTTPConnection::ShareList(HTTPParser::HTTPCommand*, HTTPRequest* request) {
    SimpleXML xml;
    xml.addTag("Shares");
    xml.stepIn();
    for (const auto& share : ShareManager::instance()->List()) {
        const Path& path = share.second.path();
        xml.addTag("Share");
        xml.addChildAttrib("type", path.type() == Path::TYPE_FILE ? "file" : "dir");
        xml.stepIn();
        xml.addTag("Size", share.second.size());
        xml.addTag("Name", share.first);
        xml.addTag("Path", path.internalPath());
        xml.stepOut();
    }
    xml.stepOut();
    request->statusCode = StatusCode::OK_200;
    setXMLBody(request, xml);
}

void HTTPConnection::ShareAdd(HTTPParser::HTTPCommand* command, HTTPRequest* request) {
    const QueryVars& vars = command->getVars;
    const std::string name = variableOrEmpty(vars, "name");
    const std::string pathText = variableOrEmpty(vars, "path");
    const std::string tthText = variableOrEmpty(vars, "tth");
    const TTHValue tth = tthText.empty() ? TTHValue() : TTHValue(tthText);
    // A name the share cannot hold is refused here: answered 409 the page
    // would only retry it under a variant that is just as bad.
    if (!ShareItem::isShareableName(name) || pathText.empty() || ApiPath::hasZeroByte(pathText)) {
        request->statusCode = StatusCode::BAD_REQUEST_400;
        return;
    }
    const Path item = itemToShare(ApiPath::normalized(pathText));
    if (item.empty() || !File::exists(item.nativePath())) {
        request->statusCode = StatusCode::NOT_FOUND_404;
        return;
    }
    if (item.type() != Path::TYPE_FILE && tth.Valid()) {
        request->statusCode = StatusCode::BAD_REQUEST_400;
        return;
    }
    try {
        checkReadable(item);
    } catch (const FileException&) {
        request->statusCode = StatusCode::FORBIDDEN_403;
        return;
    }
    ShareManager* share = ShareManager::instance();
    bool added;
    if (tth.Valid()) {
        // Shared at once under the caller's hash, without hashing it again.
        const int64_t size = File::getSize(item.nativePath());
        if (size < 0) {
            request->statusCode = StatusCode::INTERNAL_ERROR_500;
            return;
        }
        added = share->Add(name, item, tth, static_cast<uint64_t>(size));
    } else {
        added = share->Add(name, item);
    }
    request->statusCode = added ? StatusCode::OK_200 : StatusCode::CONFLICT_409;
}

void HTTPConnection::ShareDel(HTTPParser::HTTPCommand* command, HTTPRequest* request) {
    const std::string name = variableOrEmpty(command->getVars, "name");
    request->statusCode =
        ShareManager::instance()->Del(name) ? StatusCode::OK_200 : StatusCode::NOT_FOUND_404;
}
