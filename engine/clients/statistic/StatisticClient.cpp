#include "StatisticClient.h"

StatisticClient::StatisticClient() : ClientBase("StatisticClient") {}

StatisticClient::~StatisticClient() = default;

void StatisticClient::Start() {}

void StatisticClient::Stop() {}
