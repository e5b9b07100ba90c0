#include "UDPClient.h"

UDPClient::UDPClient() : ClientBase("UDPClient") {}

UDPClient::~UDPClient() = default;

void UDPClient::Start() {}

void UDPClient::Stop() {}
