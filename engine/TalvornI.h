#pragma once

#include <cstdint>
#include <memory>
#include <string>

class Talvorn;

// The engine's whole interface to its host. Construct it once (the command
// line may name a settings file with "-c FILE"), run exec on a thread of its
// own, poll isRunning until it is true, then read getPort and getAuthToken;
// call quit from another thread to stop, then wait for the exec thread.
// Every operation may be called from any thread; exec blocks.
class TalvornI {
public:
    TalvornI(int argc, const char* const* argv);
    // Only after exec has returned.
    ~TalvornI();

    TalvornI(const TalvornI&) = delete;
    TalvornI& operator=(const TalvornI&) = delete;

    int exec();
    void quit();

    bool isRunning() const;
    uint16_t getPort() const;
    std::string getAuthToken() const;

private:
    std::unique_ptr<Talvorn> engine;
};
