#pragma once

#include <string>

// The port checker's side of a $PC that reached the client-to-client
// listener: the outside service proved the TCP port reachable. The
// connection finds the client registered as "PortChecker" and hands it the
// data only when it offers this interface. Loop thread only.
class PortCheckTcpReceiver {
public:
    virtual ~PortCheckTcpReceiver() = default;
    // The $PC data; "empty" when it carried none.
    virtual void returnedTcpData(const std::string& aData) = 0;
};
