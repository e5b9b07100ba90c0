/*
 * Forwards every host call to one Talvorn built from the command line, so the interface's header
 * needs only a declaration of that class.
 */
#include "TalvornI.h"

#include "Talvorn.h"

TalvornI::TalvornI(int argc, const char* const* argv)
    : engine(std::make_unique<Talvorn>(argc, argv)) {}

TalvornI::~TalvornI() = default;

int TalvornI::exec() {
    return engine->exec();
}

void TalvornI::quit() {
    engine->quit();
}

bool TalvornI::isRunning() const {
    return engine->started();
}

uint16_t TalvornI::getPort() const {
    return engine->getPort();
}

std::string TalvornI::getAuthToken() const {
    return engine->getAuthToken();
}
