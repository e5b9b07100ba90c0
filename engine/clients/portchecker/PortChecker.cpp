#include "PortChecker.h"

PortChecker::PortChecker() : ClientBase("PortChecker") {}

PortChecker::~PortChecker() = default;

void PortChecker::Start() {}

void PortChecker::Stop() {}
