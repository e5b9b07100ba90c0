#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Singleton.h"

class SimpleXML;

// The engine's typed settings with their defaults, kept in "conf.xml" in the
// configuration folder (or the file "-c" names). Used on the start-up thread
// before the loop thread starts and on the loop thread afterwards; no lock.
// Util::initialize must have run before the first instance is made.
//
// Saving while the loop runs never waits for the disk: queueSave takes the
// text on the loop and hands its write to the save runner, which whoever
// starts the engine's disk threads sets (Talvorn: the sync thread); only the
// runner's own thread then touches the disk.
class Settings : public Singleton<Settings> {
public:
    enum StrSetting {
        STR_FIRST,
        BIND_ADDRESS = STR_FIRST,
        HUB_HOST,
        PORT_CHECKER_HOST,
        NICK,
        CONNECTION_MODE,
        EXTERNAL_IP,
        DOWNLOAD_DIRECTORY,
        STR_LAST
    };
    enum IntSetting {
        INT_FIRST = STR_LAST + 1,
        HTTP_PORT = INT_FIRST,
        TCP_PORT,
        UDP_PORT,
        HUB_PORT,
        PORT_CHECKER_PORT,
        DOWNLOAD_SLOTS,
        DOWNLOAD_MAX_CHUNK_SIZE,
        DOWNLOAD_MIN_CHUNK_SIZE,
        DOWNLOAD_BUFFER_SIZE,
        UPLOAD_SLOTS,
        SEARCH_TIMEOUT,
        AUTO_SEARCH_INTERVAL,
        MIN_SEARCH_INTERVAL,
        ENABLE_SEND_FILELIST,
        INT_LAST
    };
    enum Int64Setting {
        INT64_FIRST = INT_LAST + 1,
        DOWNLOAD_SPEED = INT64_FIRST,
        UPLOAD_SPEED,
        INT64_LAST,
        SETTINGS_LAST = INT64_LAST
    };

    // Element name of each setting in the file, by enumeration value; the
    // group ends are "SENTRY".
    static const std::string settingTags[SETTINGS_LAST + 1];

    Settings();
    ~Settings() override = default;

    // useDefault false gives the stored value even when it was never set.
    const std::string& get(StrSetting key, bool useDefault = true) const;
    int32_t get(IntSetting key, bool useDefault = true) const;
    int64_t get(Int64Setting key, bool useDefault = true) const;
    bool getBool(IntSetting key, bool useDefault = true) const { return get(key, useDefault) != 0; }

    // An empty string clears the setting back to its default.
    void set(StrSetting key, const std::string& value);
    void set(IntSetting key, int32_t value);
    void set(Int64Setting key, int64_t value);

    void setDefault(StrSetting key, const std::string& value) {
        strDefaults[key - STR_FIRST] = value;
    }
    void setDefault(IntSetting key, int32_t value) { intDefaults[key - INT_FIRST] = value; }
    void setDefault(Int64Setting key, int64_t value) { int64Defaults[key - INT64_FIRST] = value; }

    void setConfigFile(const std::string& aFile) { configFile = aFile; }
    std::string getConfigFile() const;

    // A missing or unreadable file keeps the current values; an unreadable
    // one is first copied aside (UnreadableFile) and reported on stderr.
    void load() { load(getConfigFile()); }
    void load(const std::string& aFileName);
    // False when the file could not be written; the old file is then kept.
    // Waits for the disk: for the start-up thread and tests; the loop
    // thread queues its saves (queueSave).
    bool save() { return save(getConfigFile()); }
    bool save(const std::string& aFileName);

    // Runs aWork where it may wait for the disk and then aDone on the loop
    // thread, in the order given; never waits itself.
    typedef std::function<void(std::function<void()> aWork, std::function<void()> aDone)>
        SaveRunner;
    // Told on the loop thread whether the save was written.
    typedef std::function<void(bool aSaved)> SaveDone;
    // Where queued saves run; empty (the default): at once, on the calling
    // thread, as save() does. A save queued before a change of runner still
    // runs on the one it was given to.
    void setSaveRunner(SaveRunner aRunner) { saveRunner = std::move(aRunner); }
    // Saves the settings as they are now to the configuration file: the
    // text is taken here, written on the runner, and aDone (may be empty)
    // is told the outcome. Saves run in the order queued, so the last one
    // queued is what the file holds; a failed one keeps the old file and
    // is reported on stderr.
    void queueSave(SaveDone aDone = nullptr);

private:
    static constexpr int STR_COUNT = STR_LAST - STR_FIRST;
    static constexpr int INT_COUNT = INT_LAST - INT_FIRST;
    static constexpr int INT64_COUNT = INT64_LAST - INT64_FIRST;

    bool isSet(int key) const { return isSetFlags[key]; }
    std::string toXML() const;
    // Replaces aFileName with aText (temporary, sync, rename); any thread.
    static bool writeFile(const std::string& aFileName, const std::string& aText);
    void readSettings(SimpleXML& xml);
    void normalize();

    std::string configFile;
    std::string strSettings[STR_COUNT];
    int32_t intSettings[INT_COUNT] = {};
    int64_t int64Settings[INT64_COUNT] = {};
    std::string strDefaults[STR_COUNT];
    int32_t intDefaults[INT_COUNT] = {};
    int64_t int64Defaults[INT64_COUNT] = {};
    bool isSetFlags[SETTINGS_LAST] = {};
    SaveRunner saveRunner;
};
