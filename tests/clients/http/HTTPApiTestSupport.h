#pragma once

// An engine for tests of the local API's search, file system, share and
// settings paths: fresh search and share managers (they are process-wide
// singletons that would otherwise keep the previous test's searches and
// shares), listeners on 127.0.0.1 only, and a hub address on 127.0.0.1
// where nothing listens unless a test starts the test hub.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SimpleXML.h"
#include "clients/http/HTTPTestSupport.h"
#include "search/SearchManager.h"
#include "share/ShareManager.h"

namespace http_test {

class HTTPApiTest : public HTTPEngineTest {
protected:
    void SetUp() override {
        resetManagers();
        HTTPEngineTest::SetUp();
    }

    void TearDown() override {
        HTTPEngineTest::TearDown();
        resetManagers();
    }

    std::vector<engine_test::SettingValue> settings() const override {
        std::vector<engine_test::SettingValue> values = HTTPEngineTest::settings();
        values.push_back({"BindAddress", "string", "127.0.0.1"});
        values.push_back({"HubHost", "string", "127.0.0.1"});
        values.push_back({"HubPort", "int", std::to_string(hubPort())});
        return values;
    }

    // Where the engine looks for its hub; by default a loopback port that
    // was free a moment ago, so the engine stays without a hub.
    virtual uint16_t hubPort() const { return closedPort; }

    // The status number of the answer to a request with the run's token.
    int status(const std::string& target) { return statusOf(get(withToken(target))); }

    static int statusOf(const Answer& answer) {
        return answer.statusLine.size() >= 12 ? std::stoi(answer.statusLine.substr(9, 3)) : 0;
    }

    // The body parsed; the cursor on the document element. Fails the test
    // (and leaves the document empty) when the body is not XML.
    static void parse(const std::string& body, SimpleXML& xml) {
        try {
            xml.fromXML(body);
            ASSERT_TRUE(xml.nextChild()) << body;
        } catch (const SimpleXMLException& e) {
            FAIL() << e.what() << " in " << body;
        }
    }

    // Name and text of each child of the document element, in order.
    static std::vector<std::pair<std::string, std::string>> children(const std::string& body) {
        std::vector<std::pair<std::string, std::string>> found;
        SimpleXML xml;
        parse(body, xml);
        xml.stepIn();
        while (xml.nextChild())
            found.emplace_back(xml.getChildName(), xml.getChildData());
        return found;
    }

    std::string confText() const {
        std::ifstream in(file("conf.xml"), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The text of a setting in conf.xml; empty when it is not there.
    std::string storedSetting(const std::string& tag) const {
        SimpleXML xml;
        xml.fromXML(confText());
        xml.stepIn();
        if (!xml.findChild("Settings"))
            return std::string();
        xml.stepIn();
        return xml.findChild(tag) ? xml.getChildData() : std::string();
    }

private:
    static void resetManagers() {
        SearchManager::deleteInstance();
        ShareManager::deleteInstance();
    }

    const uint16_t closedPort = engine_test::freePort();
};

} // namespace http_test
