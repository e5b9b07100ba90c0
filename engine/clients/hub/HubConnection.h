#pragma once

#include <cstdint>
#include <string>

#include <event2/event.h>

#include "DCParser.h"
#include "netcore/TCPBufferedSocket.h"

class HubClient;
class SearchResult;

// The TCP connection to the hub: the NMDC login ($Lock, $Key,
// $ValidateNick, $Hello), the engine's $MyINFO, answers to other users'
// $Search from the share, received $SR, and the hub's connect requests,
// redirects and refusals.
//
// Loop thread only. Handlers never delete the connection: they mark it with
// a reason (PrepareToDel) and HubClient deletes it once its output has
// drained.
//
// Time-outs (the socket's one slot): until the hub's $Hello the login
// time-out closes the connection with "Timeout"; afterwards a keep-alive
// "|" goes out whenever the hub has sent nothing for the keep-alive period.
class HubConnection : public TCPBufferedSocket {
public:
    enum LoginState { WaitLock = 0, WaitHello = 2, LoggedIn = 3 };

    // The most results one $Search is answered with.
    static const size_t MAX_RESULTS = 10;
    // Unparsed input beyond this closes the connection.
    static const size_t MAX_INPUT = 64 * 1024;

    // Takes the nick from the setting Nick, or draws one when it is empty.
    HubConnection(bufferevent* bev, HubClient* aHub);
    ~HubConnection() override;

    void Initialized() override;
    void timeoutOccurred() override;

    // Stores the nick, writes it to the setting Nick and saves the settings.
    void SetNick(const std::string& aNick);
    const std::string& Nick() const { return nick; }
    // 14 to 27 characters of [0-9a-z_].
    static std::string getRandomNick();

    // The $MyINFO timer's tick: announces the engine when something
    // changed, the login is done and the mode is decided.
    void myInfoTick();

    void setMyInfoChanged() { myInfoChanged = true; }
    bool isMyInfoChanged() const { return myInfoChanged; }
    bool isMyInfoSent() const { return myInfoSent; }
    LoginState State() const { return state; }
    const std::string& HubName() const { return hubName; }

    // The $SR fields as a result (names in UTF-8); shared with the UDP socket.
    static SearchResult makeSearchResult(const DCParser::SRCommand& command);

private:
    static void myInfoCallBack(evutil_socket_t fd, short events, void* arg);

    void Search(IParser::ParsedCommandBase* command);
    void Ignore(IParser::ParsedCommandBase* command);
    void HubNameHandler(IParser::ParsedCommandBase* command);
    void Lock(IParser::ParsedCommandBase* command);
    void Hello(IParser::ParsedCommandBase* command);
    void ValidateDenide(IParser::ParsedCommandBase* command);
    void GetPass(IParser::ParsedCommandBase* command);
    void SR(IParser::ParsedCommandBase* command);
    void ConnectToMe(IParser::ParsedCommandBase* command);
    void RevConnectToMe(IParser::ParsedCommandBase* command);
    void ForceMove(IParser::ParsedCommandBase* command);
    void UserIp(IParser::ParsedCommandBase* command);

    void refuseNick(const std::string& reason);
    void startMyInfoTimer(const timeval& interval);
    void stopMyInfoTimer();
    void armKeepAlive();
    std::string hubAddress() const;
    bool isOwnSearch(const DCParser::SearchCommand& search) const;
    uint32_t freeSlots(uint32_t slots) const;

    HubClient* hub;
    bool myInfoSent = false;
    LoginState state = WaitLock;
    std::string nick;
    std::string hubName;
    std::string myInfo;
    bool myInfoChanged = false;
    event* myInfoTimer = nullptr;
    // Bytes read by the last keep-alive check.
    uint64_t readAtLastCheck = 0;
    DCParser dcParser;
};
