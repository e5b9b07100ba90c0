/*
 * Provides this platform's updater, whose background check does nothing.
 */
#include "Updater.h"

namespace {

class SystemPackageUpdater : public Updater {
public:
    void checkForUpdatesInBackground() override {}
};

} // namespace

Updater::~Updater() = default;

std::unique_ptr<Updater> Updater::create() { return std::make_unique<SystemPackageUpdater>(); }
