#include "Settings.h"

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "File.h"
#include "SimpleXML.h"
#include "UnreadableFile.h"
#include "Util.h"
#include "netcore/str.h"

const std::string Settings::settingTags[SETTINGS_LAST + 1] = {
    // Strings
    "BindAddress",
    "HubHost",
    "PortCheckerHost",
    "Nick",
    "ConnectionMode",
    "ExternalIp",
    "DownloadDirectory",
    "SENTRY",
    // Integers
    "HTTPPort",
    "TCPPort",
    "UDPPort",
    "HubPort",
    "PortCheckerPort",
    "DownloadSlots",
    "DownloadMaxChunkSize",
    "DownloadMinChunkSize",
    "DownloadBufferSize",
    "UploadSlots",
    "SearchTimeout",
    "AutoSearchInterval",
    "MinSearchInterval",
    "EnableSendFilelist",
    "SENTRY",
    // 64-bit integers
    "DownloadSpeed",
    "UploadSpeed",
    "SENTRY",
};

namespace {
const char* const CONFIG_FILE_NAME = "conf.xml";
const char* const TMP_SUFFIX = ".tmp";

// Makes a finished rename survive a crash as well; failures only cost that.
void syncFolderOf(const std::string& aFile) {
    const std::string::size_type slash = aFile.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string(".") : aFile.substr(0, slash + 1);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd == -1)
        return;
    ::fsync(fd);
    ::close(fd);
}
} // namespace

Settings::Settings() {
    setDefault(BIND_ADDRESS, "0.0.0.0");
    // The operator's servers.
    setDefault(HUB_HOST, "hub.velmo.local");
    setDefault(PORT_CHECKER_HOST, "portcheck.velmo.local");
    setDefault(CONNECTION_MODE, "auto");
    setDefault(DOWNLOAD_DIRECTORY, Util::getConfigPath() + "Downloads/");

    setDefault(HUB_PORT, 411);
    setDefault(PORT_CHECKER_PORT, 80);
    setDefault(DOWNLOAD_SLOTS, 30);
    setDefault(DOWNLOAD_MAX_CHUNK_SIZE, 4 * 1024 * 1024);
    setDefault(DOWNLOAD_MIN_CHUNK_SIZE, 48 * 1024);
    setDefault(DOWNLOAD_BUFFER_SIZE, 50 * 1024 * 1024);
    setDefault(UPLOAD_SLOTS, 30);
    setDefault(SEARCH_TIMEOUT, 10);
    setDefault(AUTO_SEARCH_INTERVAL, 600);
    setDefault(MIN_SEARCH_INTERVAL, 15);
    setDefault(ENABLE_SEND_FILELIST, 1);
}

const std::string& Settings::get(StrSetting key, bool useDefault) const {
    const int i = key - STR_FIRST;
    return (isSet(key) || !useDefault) ? strSettings[i] : strDefaults[i];
}

int32_t Settings::get(IntSetting key, bool useDefault) const {
    const int i = key - INT_FIRST;
    return (isSet(key) || !useDefault) ? intSettings[i] : intDefaults[i];
}

int64_t Settings::get(Int64Setting key, bool useDefault) const {
    const int i = key - INT64_FIRST;
    return (isSet(key) || !useDefault) ? int64Settings[i] : int64Defaults[i];
}

void Settings::set(StrSetting key, const std::string& value) {
    strSettings[key - STR_FIRST] = value;
    isSetFlags[key] = !value.empty();
}

void Settings::set(IntSetting key, int32_t value) {
    if (key == UPLOAD_SLOTS && value < 1)
        value = 1;
    intSettings[key - INT_FIRST] = value;
    isSetFlags[key] = true;
}

void Settings::set(Int64Setting key, int64_t value) {
    int64Settings[key - INT64_FIRST] = value;
    isSetFlags[key] = true;
}

std::string Settings::getConfigFile() const {
    return configFile.empty() ? Util::getConfigPath() + CONFIG_FILE_NAME : configFile;
}

std::string Settings::toXML() const {
    SimpleXML xml;
    xml.addTag("Talvorn");
    xml.stepIn();
    xml.addTag("Settings");
    xml.stepIn();
    for (int i = STR_FIRST; i < STR_LAST; ++i) {
        if (isSet(i)) {
            xml.addTag(settingTags[i], get(static_cast<StrSetting>(i), false));
            xml.addChildAttrib("type", "string");
        }
    }
    for (int i = INT_FIRST; i < INT_LAST; ++i) {
        if (isSet(i)) {
            xml.addTag(settingTags[i], get(static_cast<IntSetting>(i), false));
            xml.addChildAttrib("type", "int");
        }
    }
    for (int i = INT64_FIRST; i < INT64_LAST; ++i) {
        if (isSet(i)) {
            xml.addTag(settingTags[i], get(static_cast<Int64Setting>(i), false));
            xml.addChildAttrib("type", "int64");
        }
    }
    return SimpleXML::utf8Header + xml.toXML();
}

bool Settings::save(const std::string& aFileName) {
    return writeFile(aFileName, toXML());
}

void Settings::queueSave(SaveDone aDone) {
    // The job owns copies of the name and the text: the settings may change,
    // or be gone, before it runs.
    auto saved = std::make_shared<bool>(false);
    auto work = [saved, fileName = getConfigFile(), text = toXML()] {
        *saved = writeFile(fileName, text);
        if (!*saved)
            std::fprintf(stderr, "Settings could not be saved to \"%s\"; the old file is kept.\n",
                         fileName.c_str());
    };
    auto done = [saved, aDone = std::move(aDone)] {
        if (aDone)
            aDone(*saved);
    };
    if (!saveRunner) {
        work();
        done();
        return;
    }
    saveRunner(std::move(work), std::move(done));
}

// The new text goes to F.tmp, reaches the disk, and then replaces F in one
// rename, so a crash at any moment leaves either the old or the new file and
// a failed save never touches the old one.
bool Settings::writeFile(const std::string& aFileName, const std::string& aText) {
    const std::string tmpName = aFileName + TMP_SUFFIX;
    try {
        File f(tmpName, File::WRITE, File::CREATE | File::TRUNCATE);
        f.write(aText);
        f.flush();
        f.close();
    } catch (const FileException&) {
        // Leaves a folder of that name alone: unlink does not remove folders.
        ::unlink(tmpName.c_str());
        return false;
    }
    // Not File::renameFile: its copy fallback would not be atomic, and both
    // names are in one folder, so a plain rename never needs it.
    if (::rename(tmpName.c_str(), aFileName.c_str()) != 0) {
        ::unlink(tmpName.c_str());
        return false;
    }
    syncFolderOf(aFileName);
    return true;
}

void Settings::load(const std::string& aFileName) {
    try {
        SimpleXML xml;
        xml.fromXML(File(aFileName, File::READ, File::OPEN).read());
        xml.stepIn();
        if (xml.findChild("Settings")) {
            xml.stepIn();
            readSettings(xml);
        }
        normalize();
    } catch (const Exception& e) {
        // A missing file is a first run. A broken one keeps what was read so
        // far and the defaults, and is copied aside first: the next change
        // saves over it, and the user's hub and folders must not go unseen.
        if (File::exists(aFileName))
            UnreadableFile::keepAside(aFileName, e.what(),
                                      "default settings are used and the next change replaces it");
    }
}

void Settings::readSettings(SimpleXML& xml) {
    // Search from the first child every time: of repeated elements the first counts.
    for (int i = STR_FIRST; i < STR_LAST; ++i) {
        xml.resetCurrentChild();
        if (xml.findChild(settingTags[i]))
            set(static_cast<StrSetting>(i), xml.getChildData());
    }
    for (int i = INT_FIRST; i < INT_LAST; ++i) {
        xml.resetCurrentChild();
        if (xml.findChild(settingTags[i]))
            set(static_cast<IntSetting>(i), str::toInt(xml.getChildData()));
    }
    for (int i = INT64_FIRST; i < INT64_LAST; ++i) {
        xml.resetCurrentChild();
        if (xml.findChild(settingTags[i]))
            set(static_cast<Int64Setting>(i), str::toInt64(xml.getChildData()));
    }
}

void Settings::normalize() {
    const std::string& dir = get(DOWNLOAD_DIRECTORY);
    if (dir.empty() || (dir.back() != '/' && dir.back() != '\\'))
        set(DOWNLOAD_DIRECTORY, dir + "/");

    if (isSet(CONNECTION_MODE)) {
        const std::string& mode = get(CONNECTION_MODE);
        if (mode != "active" && mode != "passive" && mode != "auto")
            set(CONNECTION_MODE, "auto");
        else if (mode == "active" && !isSet(EXTERNAL_IP))
            set(CONNECTION_MODE, "auto");
    }
}
