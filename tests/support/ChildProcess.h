#pragma once

// A helper script run as a child process of the test: its standard output
// comes back through a pipe read line by line, its standard input is a pipe
// whose closing tells a script that watches it to end. Every wait is bounded.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class ChildProcess {
public:
    using Clock = std::chrono::steady_clock;

    // words[0] is the program's path; not started when a pipe or fork fails.
    // An empty environment means the test's own.
    explicit ChildProcess(std::vector<std::string> words, std::vector<std::string> environment = {});
    // Stops the child if stop() was not called.
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running() const { return child > 0; }
    // The child's process id while it runs; -1 once it has been reaped.
    pid_t pid() const { return child; }

    // The next line of the child's output without its "\n"; false when none
    // came before the deadline or the output ended.
    bool readLine(std::string& line, Clock::time_point deadline);

    // Everything the child wrote after the lines read so far, up to the end
    // of its output or the deadline.
    std::string restOfOutput(Clock::time_point deadline);

    // Writes line and "\n" to the child's input; false when it is closed.
    bool writeLine(const std::string& line);
    // Writes the bytes to the child's input; false when they did not all
    // go (the child closed its input or ended).
    bool writeInput(const std::string& bytes);

    void signal(int number);
    // The wait status once the child has ended, or -1 when it had not by the
    // deadline (it is killed then). Either way the child is reaped.
    int waitForExit(Clock::time_point deadline);

    // Closes the child's input, waits up to the time for it to exit, then
    // kills it. Safe to call more than once.
    void stop(std::chrono::milliseconds grace);

    // The test's environment with one variable set to value.
    static std::vector<std::string> environmentWith(const std::string& name, const std::string& value);

private:
    bool readSome(Clock::time_point deadline);

    pid_t child = -1;
    int outFd = -1;
    int inFd = -1;
    std::string pending; // output bytes read past the last line
};
