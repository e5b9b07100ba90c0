#include "DCClient.h"

DCClient::DCClient() : ClientBase("DCClient") {}

DCClient::~DCClient() = default;

void DCClient::Start() {}

void DCClient::Stop() {}
