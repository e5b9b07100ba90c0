#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "netcore/Poller.h"
#include "support/DownloadTestHome.h"
#include "support/LoopRunner.h"
#include "virtualfile/VirtualFileManager.h"

// A test of virtual files run twice: with their disk jobs on the calling
// thread (false), and on the engine's disk threads (true), whose outcomes
// come back as the test pumps its own loop. The test thread is the loop
// thread either way.
class VirtualFileJobsTest : public ::testing::TestWithParam<bool> {
public:
    // Names the two runs (INSTANTIATE_TEST_SUITE_P).
    static std::string jobsName(const ::testing::TestParamInfo<bool>& aInfo) {
        return aInfo.param ? "OnTheirThreads" : "OnTheCallingThread";
    }

protected:
    static constexpr std::chrono::seconds WAIT_LIMIT{30};

    VirtualFileJobsTest() {
        if (GetParam())
            manager->StartSyncs(poller);
    }
    // A derived test lets go of its files (and waits for their jobs) first.
    ~VirtualFileJobsTest() override { manager->StopSyncs(); }

    bool until(const std::function<bool()>& aCondition) {
        return aCondition() || pumpUntil(poller, aCondition, WAIT_LIMIT);
    }
    bool jobsCameBack() {
        return until([this] { return manager->DiskJobsInFlight() == 0; });
    }

    DownloadTestHome home;
    Poller poller;
    VirtualFileManager* manager = VirtualFileManager::instance();
};
