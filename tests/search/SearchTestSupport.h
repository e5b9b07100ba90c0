#pragma once

// A scripted hub for the search manager and a fixture that gives each test
// a private HOME and settings, a fresh manager and a clock the test turns.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Settings.h"
#include "Util.h"
#include "clients/hub/SearchResultReceiver.h"
#include "search/SearchHubLink.h"
#include "search/SearchManager.h"
#include "search/SearchResult.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace search_test {

// Stands in for the hub: records what goes out, refuses it on demand.
class ScriptedHub : public SearchHubLink {
public:
    std::string nick() const override { return ownNick; }
    std::string externalIp() const override { return ip; }
    bool write(const std::string& text) override {
        ++attempts;
        if (!acceptWrites)
            return false;
        sent.push_back(text);
        return true;
    }
    void attach(SearchResultReceiver* aReceiver) override { receiver = aReceiver; }
    void detach(SearchResultReceiver* aReceiver) override {
        if (receiver == aReceiver)
            receiver = nullptr;
    }

    std::string ownNick = "velmo";
    std::string ip = "10.0.0.7";
    bool acceptWrites = true;
    int attempts = 0;
    std::vector<std::string> sent;
    SearchResultReceiver* receiver = nullptr;
};

inline SearchResult result(const std::string& resultName,
                           const std::string& tth = std::string(39, 'B'),
                           const std::string& answerNick = "peer") {
    SearchResult r;
    r.setType(Path::TYPE_FILE);
    r.setResultName(resultName);
    r.setTTH(TTHValue(tth));
    r.setAnswerNick(answerNick);
    r.setSize(1234);
    r.setSlots(4);
    r.setFreeSlots(2);
    return r;
}

class SearchManagerFixture : public ::testing::Test {
protected:
    static const int64_t T0 = 100000;

    SearchManagerFixture() : homeEnv("HOME", home.path()) {
        Singleton<Settings>::deleteInstance();
        Util::initialize();
        Settings::instance()->setConfigFile(home.path() + "conf.xml");
        SearchManager::deleteInstance();
        manager = SearchManager::instance();
        auto link = std::make_unique<ScriptedHub>();
        hub = link.get();
        manager->setHubLink(std::move(link));
        manager->setClock([this] { return now; });
    }

    ~SearchManagerFixture() override {
        SearchManager::deleteInstance();
        Singleton<Settings>::deleteInstance();
    }

    static void setMinSearchInterval(int32_t seconds) {
        Settings::instance()->set(Settings::MIN_SEARCH_INTERVAL, seconds);
    }

    // Ticks once at every second after the current one, up to `time`.
    void tickUntil(int64_t time) {
        while (now < time) {
            ++now;
            manager->perCycle();
        }
    }

    // Ticks until the hub has seen `count` searches; the time then.
    int64_t timeOfSearch(size_t count, int64_t limit) {
        while (hub->sent.size() < count && now < limit) {
            ++now;
            manager->perCycle();
        }
        return hub->sent.size() >= count ? now : -1;
    }

    // Ticks until the request has gone out; false when it did not within
    // `seconds`.
    bool tickUntilCurrent(const std::string& id, int64_t seconds = 100) {
        const int64_t limit = now + seconds;
        while (manager->GetRequestState(id) != SearchRequest::CURRENT && now < limit) {
            ++now;
            manager->perCycle();
        }
        return manager->GetRequestState(id) == SearchRequest::CURRENT;
    }

    std::string passive(const std::string& pattern, bool urgent = false) {
        return manager->CustomSearch("ANY", pattern, "ignored", urgent);
    }

    TempDir home;
    ScopedEnv homeEnv;
    SearchManager* manager = nullptr;
    ScriptedHub* hub = nullptr;
    int64_t now = T0;
};

} // namespace search_test
