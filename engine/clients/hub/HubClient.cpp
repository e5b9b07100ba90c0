#include "HubClient.h"

HubClient::HubClient() : ClientBase("HubClient") {}

HubClient::~HubClient() = default;

void HubClient::Start() {}

void HubClient::Stop() {}
